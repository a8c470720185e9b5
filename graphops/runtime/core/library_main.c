/* The shared library is the whole of graphops_core; this unit only gives the target a source. */
typedef int vxg_library_translation_unit;
