/*
 * Defines the one station table all pollers share, empty at program start.
 */
#include "engine/station_table.h"

std::vector<TSubStations> SubStations;
