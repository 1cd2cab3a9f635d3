#pragma once
// What the engine offers the window and the program entry: the station table and its
// codes, the display hand-off and the visit it carries, the start and stop of the
// polling, the group refresh request, and the subsidy commands made at start-up.
// Nothing of the link or of the poller's own state shows through here.
#include "engine/card_record.h"
#include "engine/engine_lifecycle.h"
#include "engine/group_refresh.h"
#include "engine/station_display.h"
#include "engine/station_table.h"
#include "engine/subsidy_procedures.h"
