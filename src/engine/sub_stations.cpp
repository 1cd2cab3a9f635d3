/*
 * Holds the shared station table, empty at start, so indexes need a size check.
 */
#include "engine/sub_stations.h"

std::vector<TSubStations> SubStations;
