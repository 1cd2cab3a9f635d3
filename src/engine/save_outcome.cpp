#include "engine/save_outcome.h"

#include "database/query_catalogue.h"

bool RecordStored(sql::Connection& connection, const RecordKey& key) {
    const sql::ResultSet rs = connection.Query(sql::queries::RecordStored,
                                               {{"Address", sql::Value(int64_t{key.Address})},
                                                {"CardID", sql::Value(int64_t{key.CardID})},
                                                {"CardCount", sql::Value(int64_t{key.CardCount})}});
    return !rs.Empty() && rs.Field(0, size_t{0}).AsInteger() > 0;
}

void SaveOutcomes::Save(uint16_t index, const RecordKey& key, sql::StoredProc& save,
                        sql::Connection& connection) {
    std::optional<RecordKey>& unknown = unknown_[index % kMaxStations];
    if (unknown && *unknown == key && RecordStored(connection, key)) {
        unknown.reset();
        return;
    }
    // Unknown until the save's answer is in: whatever ends this call early leaves the
    // record to be asked about at its next upload.
    unknown = key;
    try {
        // Not run again by the connection: its outcome is unknown after a loss.
        save.Execute(sql::Retry::Never);
    } catch (const sql::Error& e) {
        if (e.Kind() != sql::ErrorKind::ConnectionLost) throw;
        if (!RecordStored(connection, key)) save.Execute(sql::Retry::Never);
    }
    unknown.reset();
}

std::optional<RecordKey> SaveOutcomes::Unknown(uint16_t index) const {
    return unknown_[index % kMaxStations];
}
