#pragma once
// Where the package puts the service and whom it lets run it; the build gives the
// values (CMake: CORVANE_PROGRAM_DIR, CORVANE_SERVICE_FILES_DIR, CORVANE_OPERATORS_GROUP).
#ifndef CORVANE_PROGRAM_DIR
#define CORVANE_PROGRAM_DIR "/opt/subsidy"
#endif
#ifndef CORVANE_SERVICE_FILES_DIR
#define CORVANE_SERVICE_FILES_DIR "/var/opt/subsidy"
#endif
#ifndef CORVANE_OPERATORS_GROUP
#define CORVANE_OPERATORS_GROUP "corvane"
#endif

inline constexpr const char* kProgramDir = CORVANE_PROGRAM_DIR;
inline constexpr const char* kInstalledService = CORVANE_PROGRAM_DIR "/subsidy-service";
// Where the installed service keeps its event log and settings file (built into it).
inline constexpr const char* kServiceFilesDir = CORVANE_SERVICE_FILES_DIR;
inline constexpr const char* kOperatorsGroup = CORVANE_OPERATORS_GROUP;
