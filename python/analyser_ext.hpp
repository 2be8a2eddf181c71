// Registers the measurement-grade analyser's type in the analyzer module.
#pragma once

#include <Python.h>

// Adds the type SpectrumAnalyserCore to module; 0, or -1 with an exception set.
int quenra_add_analyser_type(PyObject *module);
