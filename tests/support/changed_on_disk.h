// A history file changed behind the store's back, as another program or a
// failing card would change it.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <string>

// Runs `sql` on the file as another program would, with flipped(BLOB,
// AT, COUNT): the blob with COUNT bytes from AT (within its size) changed.
inline bool changedOnTheDisk(const std::string& path, const char* sql)
{
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK)
        return false;
    sqlite3_create_function(
        db, "flipped", 3, SQLITE_UTF8, nullptr,
        [](sqlite3_context* context, int, sqlite3_value** values) {
            const auto* bytes = static_cast<const unsigned char*>(sqlite3_value_blob(values[0]));
            std::string body(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(sqlite3_value_bytes(values[0])));
            for (std::int64_t k = 0; k < sqlite3_value_int64(values[2]); ++k) {
                const auto at = static_cast<std::size_t>(sqlite3_value_int64(values[1]) + k) % body.size();
                body[at] = static_cast<char>(body[at] ^ 0x10);
            }
            sqlite3_result_blob(context, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
        },
        nullptr, nullptr);
    char* error = nullptr;
    const bool done = sqlite3_exec(db, sql, nullptr, nullptr, &error) == SQLITE_OK;
    if (!done)
        ADD_FAILURE() << error;
    sqlite3_free(error);
    sqlite3_close(db);
    return done;
}
