// Compiled into the hosthelper_tool_paths library with the fixed system paths, and into the
// test build of the program with HOSTHELPER_STAND_IN_TOOL_DIR; an object file of the program
// defines these names first, so the library's member is then not linked.
#include "platform/tool_paths.h"

namespace Quillmoor::Agent::Host::Infrastructure {

#ifdef HOSTHELPER_STAND_IN_TOOL_DIR
const char* const kOpenToolPath = HOSTHELPER_STAND_IN_TOOL_DIR "/open";
const char* const kPlutilToolPath = HOSTHELPER_STAND_IN_TOOL_DIR "/plutil";
const char* const kCodesignToolPath = HOSTHELPER_STAND_IN_TOOL_DIR "/codesign";
#else
const char* const kOpenToolPath = kSystemOpenPath;
const char* const kPlutilToolPath = kSystemPlutilPath;
const char* const kCodesignToolPath = kSystemCodesignPath;
#endif

}  // namespace Quillmoor::Agent::Host::Infrastructure
