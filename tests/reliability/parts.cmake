# The reliability checks cover the library by parts: a folder, or for
# rate_converter its AGC (agc) and the converter itself (rc). A part joins
# once its owner has finished it.
# quenra_reliability_parts(<folders var> <defs var> part ...) gives the
# folders to link and the QN_WITH_<PART>=1 definitions.
function(quenra_reliability_parts folders_var defs_var)
  set(folders "")
  set(defs "")
  foreach(part IN LISTS ARGN)
    string(TOUPPER ${part} upper)
    list(APPEND defs QN_WITH_${upper}=1)
    if(part STREQUAL "agc" OR part STREQUAL "rc")
      list(APPEND folders rate_converter)
    else()
      list(APPEND folders ${part})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES folders)
  set(${folders_var} ${folders} PARENT_SCOPE)
  set(${defs_var} ${defs} PARENT_SCOPE)
endfunction()
