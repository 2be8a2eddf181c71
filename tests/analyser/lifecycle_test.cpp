// The lifecycle suite over this folder's rows of the block registry.
#include "common/lifecycle.hpp"
#include "registry/analyser.hpp"

namespace {

INSTANTIATE_TEST_SUITE_P(Analyser, BlockLifecycle,
                         ::testing::ValuesIn(qn_test::lifecycle_rows(qn_test::analyser_blocks())),
                         qn_test::row_name);

}  // namespace
