#pragma once
// A save whose answer is lost. The connection dropped after the server ran the save, or
// the time-out expired after it committed: the record may be stored or not, and nothing
// in the error tells which. Sent again blindly, by a retry or by the terminal after
// FF FF FF, it is stored twice wherever the site's procedure does not know it again.
// So before a save of such a record runs again, the database is asked whether the record
// (address, card, card count) is stored, and it is taken as saved if so. What a terminal's
// last save left unknown is kept across polls, so that the terminal's resend is asked
// about first too.
#include <cstdint>
#include <optional>

#include "database/database.h"
#include "engine/station_table.h"

// The three by which the subsidy procedure knows a record.
struct RecordKey {
    uint32_t Address = 0;
    uint32_t CardID = 0;
    uint32_t CardCount = 0;
    bool operator==(const RecordKey&) const = default;
};

// True when the database holds the record; throws sql::Error when it cannot be asked.
bool RecordStored(sql::Connection& connection, const RecordKey& key);

class SaveOutcomes {
  public:
    // Saves the record of the terminal at index with save (its parameters set), unless
    // the record turns out stored by an earlier save whose answer was lost. Returns when
    // the record is stored; throws what the save or the question threw otherwise, and
    // the record's outcome is then kept as unknown for its next upload.
    //  - A lost connection: the connection is opened again at once, asked, and the save
    //    run once more only when the record is not there.
    //  - A time-out, or an error of the procedure: asked at the resend. A silent server
    //    would hold the terminals for a second time-out if asked now, and a site's
    //    procedure may have stored the record before it failed.
    void Save(uint16_t index, const RecordKey& key, sql::StoredProc& save,
              sql::Connection& connection);

    // The record of the terminal at index whose save's outcome is not known, if any.
    std::optional<RecordKey> Unknown(uint16_t index) const;

  private:
    std::optional<RecordKey> unknown_[kMaxStations];
};
