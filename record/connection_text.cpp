// The connection text: whether it names a store, and every password in it kept out of what
// the record says.
#include <algorithm>
#include <optional>

#include "record/production_record.h"
#include "record/record_internal.h"
#include "record/sql_connection.h"

namespace tamsel::record {
namespace {

// Where the value of the keyword that begins at `key` and is `length` long lies: after
// "= " (spaces allowed around it), up to the end of its quotes or the first of `stops`. None
// when no '=' follows the keyword.
std::optional<std::pair<size_t, size_t>> ValueOf(std::string_view text, size_t key, size_t length,
                                                 std::string_view stops) {
    // For "password = 'a b' port=5" with key 0, the spaces around '=' are skipped and the quoted
    // value gives {11, 5}, quotes included.
    size_t at = key + length;
    while (at < text.size() && text[at] == ' ') ++at;
    if (at >= text.size() || text[at] != '=') return std::nullopt;
    ++at;
    while (at < text.size() && text[at] == ' ') ++at;
    size_t end = at;
    if (end < text.size() && text[end] == '\'') {
        for (++end; end < text.size() && text[end] != '\''; ++end) {
            // A backslash skips the character after it, so an escaped quote does not end the
            // value.
            if (text[end] == '\\') ++end;
        }
        // The +1 keeps the closing quote in the span; min caps an unterminated quote, or a
        // backslash at the end, at the text's end.
        end = std::min(end + 1, text.size());
    } else {
        // With no stop character, the value runs to the end of the text.
        end = std::min(text.find_first_of(stops, at), text.size());
    }
    return std::pair{at, end - at};
}

}  // namespace

std::vector<std::pair<size_t, size_t>> PasswordSpans(std::string_view text) {
    std::vector<std::pair<size_t, size_t>> spans;
    // In URL form, the password lies between the first ':' after the host start and the last '@'
    // before the path or query.
    const size_t scheme = text.find("://");
    if (scheme != std::string_view::npos) {
        const size_t hostStart = scheme + 3;
        const size_t pathStart = text.find_first_of("/?", hostStart);
        const size_t at =
            text.rfind('@', pathStart == std::string_view::npos ? text.size() : pathStart);
        if (at != std::string_view::npos && at >= hostStart) {
            const size_t colon = text.find(':', hostStart);
            if (colon != std::string_view::npos && colon < at) {
                spans.emplace_back(colon + 1, at - colon - 1);
            }
        }
    }
    // Every occurrence of the keyword counts, in key=value text and in a URL query alike. Spaces
    // and '&' end an unquoted value, and an empty value adds no span.
    for (size_t key = text.find("password"); key != std::string_view::npos;
         key = text.find("password", key + 1)) {
        const std::optional<std::pair<size_t, size_t>> value = ValueOf(text, key, 8, " &");
        if (value && value->second > 0) spans.push_back(*value);
    }
    return spans;
}

std::string RedactedConnection(std::string_view connection) {
    std::string text(connection);
    const std::vector<std::pair<size_t, size_t>> spans = PasswordSpans(connection);
    // Spans are replaced from the last one back, so a replacement's change in length does not move
    // the text before it.
    for (auto span = spans.rbegin(); span != spans.rend(); ++span) {
        text.replace(span->first, span->second, "***");
    }
    return text;
}

std::string ConnectionAsUser(std::string_view connection, std::string_view user) {
    std::string text(connection);
    const size_t scheme = text.find("://");
    if (connection.starts_with("postgres") && scheme != std::string::npos) {
        const size_t hostStart = scheme + 3;
        const size_t query = text.find('?', hostStart);
        if (query != std::string::npos) {
            // A user= parameter in the query is used before the userinfo. The check on the
            // preceding character skips keys that merely end in user=.
            for (size_t key = text.find("user=", query); key != std::string::npos;
                 key = text.find("user=", key + 1)) {
                if (text[key - 1] != '?' && text[key - 1] != '&') continue;
                const size_t end = text.find('&', key);
                // For ...?user=a&sslmode=x and user b, the result is ...?user=b&sslmode=x; with no
                // '&' after it, the value runs to the end.
                return text.replace(key + 5, end == std::string::npos ? end : end - key - 5, user);
            }
        }
        const size_t pathStart = text.find_first_of("/?", hostStart);
        const size_t at = text.rfind('@', pathStart == std::string::npos ? text.size() : pathStart);
        if (at == std::string::npos || at < hostStart) {
            return text.insert(hostStart, std::string(user) + "@");
        }
        const size_t userEnd = std::min(at, text.find(':', hostStart));
        return text.replace(hostStart, userEnd - hostStart, user);
    }
    // libpq takes the last user= of a key=value text: every one is replaced.
    std::vector<std::pair<size_t, size_t>> values;
    // In key=value form, a "user" counts only at the start or after a space; a quoted value is
    // replaced, quotes and all.
    for (size_t key = text.find("user"); key != std::string::npos;
         key = text.find("user", key + 1)) {
        if (key > 0 && text[key - 1] != ' ') continue;
        if (const auto value = ValueOf(text, key, 4, " ")) values.push_back(*value);
    }
    for (auto value = values.rbegin(); value != values.rend(); ++value) {
        text.replace(value->first, value->second, user);
    }
    if (!values.empty()) return text;
    // With no user keyword, one is appended, so host=h becomes host=h user=b.
    return text + " user=" + std::string(user);
}

bool ProductionRecord::CheckConnection(std::string_view connection, std::string& error) {
    // An empty connection names no store and is accepted.
    if (connection.empty()) return true;
    // Any text containing '=' is taken to be in key=value form.
    const bool postgres = connection.starts_with("postgresql://") ||
                          connection.starts_with("postgres://") ||
                          connection.find('=') != std::string_view::npos;
    if (!postgres) {
        error = "\"" + RedactedConnection(connection) +
                "\" is not a PostgreSQL connection string (postgresql://... or key=value ...)";
        return false;
    }
    std::string reason;
    if (!DescribePostgres(std::string(connection), reason)) {
        // libpq's reason may quote the text, password and all.
        for (const auto& [at, length] : PasswordSpans(connection)) {
            const std::string password(connection.substr(at, length));
            // Each search resumes three characters past the match, just after the inserted "***".
            for (size_t found = reason.find(password); found != std::string::npos;
                 found = reason.find(password, found + 3)) {
                reason.replace(found, password.size(), "***");
            }
        }
        error = "the PostgreSQL connection string cannot be read: " + reason;
        return false;
    }
    return true;
}

std::string ProductionRecord::Redacted(std::string text) const {
    for (const std::string& password : passwords_) {
        // An empty password is skipped, since searching for it would match at every position.
        if (password.empty()) continue;
        for (size_t found = text.find(password); found != std::string::npos;
             found = text.find(password, found + 3)) {
            text.replace(found, password.size(), "***");
        }
    }
    return text;
}

}  // namespace tamsel::record
