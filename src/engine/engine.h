#pragma once
// What the engine offers the window and the program entry.
#include "engine/engine_lifecycle.h"
#include "engine/log_messages.h"
#include "engine/poll_thread.h"
#include "engine/station_display.h"
#include "engine/station_table.h"
#include "engine/subsidy_procedures.h"
#include "engine/terminal_dates.h"
#include "engine/terminal_status.h"
#include "engine/timing_settings.h"
