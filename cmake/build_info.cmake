# Writes the build information compiled into the agent: the project's
# version, the git commit, the build date and time, and who built it. Runs
# at every build; the file is rewritten only when a value changed.
execute_process(COMMAND git -C "${SRC}" rev-parse --short=12 HEAD
  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
execute_process(COMMAND git -C "${SRC}" status --porcelain --untracked-files=no
  OUTPUT_VARIABLE dirty OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(commit AND dirty)
  set(commit "${commit}-dirty")
endif()
string(TIMESTAMP bdate "%Y-%m-%d" UTC)
set(user "$ENV{USER}")
if(NOT user)
  execute_process(COMMAND id -un OUTPUT_VARIABLE user OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
cmake_host_system_information(RESULT host QUERY HOSTNAME)
if(user AND host)
  set(user "${user}@${host}")
endif()
# The date changes at most daily and the time is kept to the minute, so a
# rebuild within the same minute does not relink.
string(TIMESTAMP btime "%H:%M" UTC)
set(content "// Generated at build time.
#include \"core/build_info.h\"
namespace zv {
const BuildInfo& GetBuildInfo() {
  static const BuildInfo info{\"${VERSION}\", \"${commit}\", \"${bdate}\", \"${btime}\", \"${user}\"};
  return info;
}
}  // namespace zv
")
set(out "${OUT}")
if(EXISTS "${out}")
  file(READ "${out}" old)
else()
  set(old "")
endif()
if(NOT old STREQUAL content)
  file(WRITE "${out}" "${content}")
endif()
