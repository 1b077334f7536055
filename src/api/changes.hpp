// GET /changes: the change feed read at once or waited on, and the parsing
// of its query.
#pragma once

#include "changefeed.hpp"
#include "http/context.hpp"
#include "project_access.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace syncsrv {

http::asio::awaitable<void> ChangesHandler(http::Context& ctx);

// The body of a /changes answer: the snapshot's projects (for a full resync
// without any, the filter's names or else every project, sorted), whether each
// needs a password, and the server time.
[[nodiscard]] std::string ChangesAnswerBody(ChangeSnapshot snap, const ProjectFilter& filter,
                                            const std::vector<ProjectDescriptor>& descriptors, int64_t serverTimeNanos);

// The project filter of a comma-separated "projects" value: trimmed, lower-cased
// names; no filter when the value names none.
[[nodiscard]] ProjectFilter parseProjectFilter(std::string_view raw);

// "since": unsigned decimal digits only; "wait": optional sign and digits, 64-bit.
[[nodiscard]] std::optional<uint64_t> parseSince(std::string_view s);
[[nodiscard]] std::optional<int64_t> parseWait(std::string_view s);

}  // namespace syncsrv
