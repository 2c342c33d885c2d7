// The history file's schema, stated once: each table with its columns and
// each index, every one with the schema version that added it. A new file
// gets them all; an older one gets those added since its version, in place,
// in one transaction.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tools::history {

constexpr int kHistorySchema = 7;
constexpr int kOldestSchema = 1;
// The version that added the meters' changes of state, the one that added
// the runs, their meters and the clock's steps, the one that added the
// profile each reading was taken under, the one that packs closed hours
// into blocks, and the one that keeps minutes' aggregates of old ones.
constexpr int kChangesSince = 3;
constexpr int kRunsSince = 4;
constexpr int kProfilesSince = 5;
constexpr int kBlocksSince = 6;
constexpr int kMinutesSince = 7;

// The SQL that makes a new file's tables and indexes.
std::string createSchema();
// The SQL that brings a file of `version` to kHistorySchema.
std::string upgradeFrom(int version);

// A query that counts what a file of some version must have (a table's
// columns), and the count it must give.
struct SchemaCheck {
    std::string sql;
    std::int64_t expected;
};
std::vector<SchemaCheck> checksOf(int version);

}  // namespace tools::history
