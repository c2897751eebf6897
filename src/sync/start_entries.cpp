#include "sync/start_entries.hpp"

#include <algorithm>
#include <span>

#include "database/group_list.hpp"
#include "platform/build_id.hpp"
#include "platform/files.hpp"

namespace quorvane::sync {
namespace {

// The file's text, read anew; none when it cannot be read or holds more than
// atMostBytes (then it is not the file the import read).
std::optional<std::string> readAtMost(const std::string& path, std::uint64_t atMostBytes) {
  auto opened = platform::openRegularFile(path);
  if (!opened) return std::nullopt;
  std::string text(static_cast<std::size_t>(atMostBytes) + 1, '\0');
  std::size_t filled = 0;
  while (filled < text.size()) {
    auto got = platform::readSome(opened->get(), path,
                                  std::span<char>(text.data() + filled, text.size() - filled));
    if (!got) return std::nullopt;
    if (*got == 0) break;
    filled += *got;
  }
  if (filled > atMostBytes) return std::nullopt;
  text.resize(filled);
  return text;
}

}  // namespace

bool rowGivesEntry(const database::UserFields& row, const authelia::UserEntry& user,
                   std::vector<std::string_view>& groups) {
  if (row.username != user.username || row.displayName != user.displayName ||
      row.passwordHash != user.password || row.email != user.email ||
      row.disabled != user.disabled || !row.attributes.empty() || !user.attributes.empty()) {
    return false;
  }
  groups.clear();
  database::appendGroupListViews(row.groups, groups);
  return std::equal(groups.begin(), groups.end(), user.groups.begin(), user.groups.end());
}

StartEntriesCollector::StartEntriesCollector(const SavedState& saved,
                                             const database::FileRows& rows, std::int64_t logId)
    : rows_(rows), logId_(logId) {
  if (!saved.seal || !saved.header.trusted) return;
  const std::string writer = platform::programBuildId();
  if (writer.empty() || saved.seal->writer != writer) return;
  seal_ = saved.seal;
  seeder_.emplace(saved.seal->key, writer);
  // Only users the table holds are kept: most files hold about as many.
  seeder_->reserve(rows.rows().size());
  kept_.assign(rows.rows().size(), false);
}

void StartEntriesCollector::add(const authelia::UserEntry& user, const database::UserFields* row) {
  if (!seeder_) return;
  const bool keep = row != nullptr && rowGivesEntry(*row, user, groups_);
  if (keep) kept_[static_cast<std::size_t>(row - rows_.rows().data())] = true;
  groups_.assign(user.groups.begin(), user.groups.end());
  seeder_->add({user.username, user.displayName, user.password, user.email, groups_, user.disabled,
                &user.attributes},
               keep);
}

void StartEntriesCollector::noteOthers() {
  if (!seeder_) return;
  const auto& rows = rows_.rows();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!kept_[i]) others_.emplace_back(rows[i].username);
  }
  kept_ = {};
}

std::unique_ptr<StartEntries> StartEntriesCollector::finish(const std::string& usersPath,
                                                            std::uint64_t atMostBytes,
                                                            SavedState saved) && {
  if (!seeder_ || seeder_->kept() == 0) return nullptr;
  auto text = readAtMost(usersPath, atMostBytes);
  if (!text) return nullptr;
  auto entries = std::move(*seeder_).finish(std::move(*text), seal_->seal);
  seeder_.reset();
  if (!entries) return nullptr;
  return std::make_unique<StartEntries>(
      StartEntries{std::move(*entries), std::move(others_), logId_, std::move(saved)});
}

}  // namespace quorvane::sync
