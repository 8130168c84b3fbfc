// The record as a CSV file for a spreadsheet, streamed row by row.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/files.h"
#include "record/production_record.h"
#include "record/record_internal.h"
#include "record/sql_connection.h"

namespace tamsel::record {
namespace {

// Which of the units table's columns (kUnitColumns) are free text (the station's, the
// operator's or an instrument's).
constexpr bool kFreeText[] = {false, true,  false, true, true,  false, false, false, false,
                              false, false, true,  true, false, false, false, true,  true};

// A field as a spreadsheet reads it back: quoted when it holds a separator, a quote or a line
// break. A text that a spreadsheet would take for a formula gets a leading apostrophe.
std::string CsvField(const std::string& value, bool isText) {
    std::string field = value;
    if (isText && !field.empty() && std::strchr("=+-@\t\r", field.front()) != nullptr) {
        field.insert(field.begin(), '\'');
    }
    if (field.find_first_of(",\"\r\n") == std::string::npos) return field;
    std::string quoted = "\"";
    for (char c : field) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + '"';
}

}  // namespace

bool ProductionRecord::ExportCsv(const std::string& path, std::string_view since, size_t& rows,
                                 std::string& error) {
    rows = 0;
    const bool toStandardOutput = path == "-";
    if (!toStandardOutput && !IsPlainFileTarget(path, error)) return false;
    if (!Open(error)) return false;
    WholeFileWriter file(path);
    if (!toStandardOutput && !file.Open(error)) return false;
    std::string chunk;
    const auto flush = [&](std::string& reason) {
        bool ok = true;
        if (toStandardOutput) {
            ok = std::fwrite(chunk.data(), 1, chunk.size(), stdout) == chunk.size();
            if (!ok)
                reason = std::string("cannot write to standard output: ") + std::strerror(errno);
        } else {
            ok = file.Append(chunk, reason);
        }
        chunk.clear();
        return ok;
    };
    constexpr size_t kChunkBytes = 1 << 16;
    chunk = std::string(kUnitColumns) + "\r\n";
    std::string writeError;
    std::vector<std::string> columns;
    for (std::string_view rest = kUnitColumns; !rest.empty();) {
        const size_t comma = rest.find(',');
        columns.emplace_back(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    columns.front() = sql_->TimeText("time_utc");
    std::string select = "SELECT ";
    for (size_t i = 0; i < columns.size(); ++i) select += (i ? ", " : "") + columns[i];
    bool read = false;
    // Once more on a fresh connection when the link was found lost before the first row.
    for (int attempt = 0; attempt < 2 && !read; ++attempt) {
        if (attempt > 0 && (rows > 0 || !sql_->Lost() || sql_->TimedOut() || !Open(error))) {
            break;
        }
        read = sql_->Each(
            select + " FROM units WHERE time_utc >= $1 ORDER BY time_utc, id",
            {since.empty() ? std::string("1970-01-01T00:00:00.000Z") : std::string(since)},
            [&](const SqlRow& row) {
                for (size_t column = 0; column < row.size(); ++column) {
                    if (column > 0) chunk += ',';
                    chunk += CsvField(Text(row[column]), kFreeText[column]);
                }
                chunk += "\r\n";
                ++rows;
                return chunk.size() < kChunkBytes || flush(writeError);
            },
            error);
    }
    if (!writeError.empty()) {
        error = writeError;
        return false;
    }
    if (!read) {
        error = Redacted(error);
        return false;
    }
    if (!flush(error)) return false;
    if (toStandardOutput) return std::fflush(stdout) == 0;
    return file.Commit(error);
}

}  // namespace tamsel::record
