#pragma once
// What the engine offers the window and the program entry.
#include "engine/engine_lifecycle.h"
#include "engine/engine_messages.h"
#include "engine/station_display.h"
#include "engine/sub_stations.h"
#include "engine/sub_thread.h"
#include "engine/subsidy_commands.h"
#include "engine/terminal_frames.h"
#include "engine/timing_settings.h"
