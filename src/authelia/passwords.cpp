/*
 * Makes placeholder passwords and their argon2 digests by running Authelia's program and reading
 * the lines it prints. makePlaceholder takes a slot and hands over to runHashCommand, which asks
 * for a random password unless the shared HashForms remembers a refusal; then the password is
 * drawn here and passed in. Successful output goes to parseRandomPlaceholder, which relies on
 * parseDigest for the digest. Error texts lose their password lines and any known placeholder
 * before makePlaceholder returns them.
 */
#include "authelia/passwords.hpp"

#include <algorithm>
#include <map>
#include <vector>

#include "metrics/registry.hpp"
#include "platform/encoding.hpp"
#include "platform/log.hpp"
#include "platform/mutex.hpp"
#include "platform/process.hpp"
#include "platform/random.hpp"
#include "platform/text.hpp"

namespace quorvane::authelia {
namespace {

using platform::concat;

constexpr std::string_view kRandomPasswordMarker = "Random Password: ";

// The output with every line that begins with "Random Password" left out, for
// error texts: a password the program printed must not travel any further.
std::string withoutPasswordLines(std::string_view output) {
  std::string kept;
  while (!output.empty()) {
    const auto newline = output.find('\n');
    // The newline counts as part of the line, so the kept lines stay separated and each pass
    // shortens the output, even at a blank line.
    const std::string_view line =
        output.substr(0, newline == std::string_view::npos ? output.size() : newline + 1);
    // Without the colon and blank of kRandomPasswordMarker the test is wider, so a password line
    // laid out slightly differently is dropped too.
    if (!line.starts_with("Random Password")) kept.append(line);
    output.remove_prefix(line.size());
  }
  return kept;
}

// Authelia's command parser refuses a flag it does not know with
// "Error: unknown flag: --name" and a non-zero exit.
bool refusedRandomFlags(const platform::ProcessResult& ran) {
  // The searched text is also the start of "--random.length" and "--random.characters", so a
  // refusal naming either of those counts. A run that succeeded is never taken for a refusal,
  // whatever it printed.
  return !ran.ok() && ran.output.find("unknown flag: --random") != std::string::npos;
}

// Bytes from 0x80 up fail whether char is signed (they are negative) or unsigned (they are above
// '~').
bool isPlaceholderCharacter(char c) { return c > ' ' && c <= '~'; }

// The error with every one of the placeholders cut out of its message.
platform::Error withoutPlaceholders(const platform::Error& error,
                                    const std::vector<std::string>& placeholders) {
  std::string message = error.message();
  for (const auto& placeholder : placeholders) message = withoutPlaceholder(message, placeholder);
  // The kind is carried over, so cleaning changes only the wording of an error.
  return platform::Error(std::move(message), error.kind());
}

// Whatever follows "Random Password: " on any line: what the program made,
// even when it is not a valid placeholder, must not leave with its output.
std::vector<std::string> printedPasswords(std::string_view output) {
  std::vector<std::string> printed;
  while (!output.empty()) {
    const auto newline = output.find('\n');
    const std::string_view line = output.substr(0, newline);
    if (line.starts_with(kRandomPasswordMarker)) {
      std::string_view password = line.substr(kRandomPasswordMarker.size());
      // With the carriage return left on, the later search would look for the password plus that
      // character and miss copies elsewhere in the message.
      if (password.ends_with('\r')) password.remove_suffix(1);
      if (!password.empty()) printed.emplace_back(password);
    }
    if (newline == std::string_view::npos) break;
    output.remove_prefix(newline + 1);
  }
  return printed;
}

platform::Result<Placeholder> placeholderWithPasswordFlag(const std::string& autheliaPath) {
  Placeholder placeholder{generatePassword(kPlaceholderLength), {}};
  auto digest = generatePasswordHash(autheliaPath, placeholder.password);
  // generatePasswordHash quotes the program's whole output in its errors, and that output may echo
  // the password it was given.
  if (!digest) return withoutPlaceholders(digest.error(), {placeholder.password});
  placeholder.digest = std::move(*digest);
  return placeholder;
}

}  // namespace

std::string withoutPlaceholder(std::string_view text, std::string_view placeholder) {
  constexpr std::string_view kHidden = "[placeholder]";
  std::string cleaned(text);
  // An empty text is found at every position, so the loop below would insert the marker without
  // end.
  if (placeholder.empty()) return cleaned;
  // Authelia prints the password URL-encoded too (Go's url.QueryEscape).
  const std::string encoded = platform::encodeQueryValue(placeholder);
  for (const std::string_view form : {placeholder, std::string_view(encoded)}) {
    // The search resumes behind the inserted marker, so a pass never looks into its own
    // replacements and ends even if the placeholder occurs in the marker.
    for (auto at = cleaned.find(form); at != std::string::npos;
         at = cleaned.find(form, at + kHidden.size())) {
      cleaned.replace(at, form.size(), kHidden);
    }
  }
  return cleaned;
}

std::string generatePassword(std::size_t length) {
  // A byte below 168 (twice the alphabet) maps onto it without bias; higher
  // bytes are drawn again.
  constexpr unsigned kLimit = 2 * kPasswordAlphabet.size();
  std::string password;
  password.reserve(length);
  unsigned char bytes[64];
  while (password.size() < length) {
    platform::fillRandom(bytes, sizeof bytes);
    for (const unsigned char byte : bytes) {
      // For example 100 gives index 16, the letter q, as does 16 itself, while 200 is skipped.
      // Once the password is full, the rest of the batch is skipped too.
      if (byte >= kLimit || password.size() == length) continue;
      password.push_back(kPasswordAlphabet[byte % kPasswordAlphabet.size()]);
    }
  }
  return password;
}

platform::Result<std::string> parseDigest(std::string_view output) {
  constexpr std::string_view kMarker = "Digest: ";
  std::string_view rest = output;
  while (true) {
    const auto newline = rest.find('\n');
    const std::string_view line = rest.substr(0, newline);
    if (line.find(kMarker) != std::string_view::npos) {
      // "Digest: abc" gives "abc"; lines after the first one with the marker are not looked at.
      if (line.starts_with(kMarker)) return std::string(line.substr(kMarker.size()));
      return std::string(line);
    }
    if (newline == std::string_view::npos) break;
    rest.remove_prefix(newline + 1);
  }
  return platform::Error(platform::concat("could not parse hash from authelia output: ", output));
}

platform::Result<std::string> generatePasswordHash(const std::string& autheliaPath,
                                                   const std::string& password) {
  const auto ran =
      platform::runProcess(autheliaPath, {"crypto", "hash", "generate", "argon2", "--password",
                                          password, "--no-confirm", "--config", "/dev/null"});
  if (!ran.ok()) {
    return platform::Error(platform::concat("authelia crypto failed: ", ran.error->message(),
                                            ", output: ", ran.output));
  }
  return parseDigest(ran.output);
}

platform::Result<Placeholder> parseRandomPlaceholder(std::string_view output) {
  // The digest first: a valid password holds no blank, so its line can never
  // be the one parseDigest picks.
  auto digest = parseDigest(withoutPasswordLines(output));
  // A missing digest is reported before the password is looked at, so output lacking both yields
  // the digest error.
  if (!digest) return digest.error();
  std::string_view rest = output;
  while (!rest.empty()) {
    const auto newline = rest.find('\n');
    const std::string_view line = rest.substr(0, newline);
    if (line.starts_with(kRandomPasswordMarker)) {
      const std::string_view password = line.substr(kRandomPasswordMarker.size());
      // Any other length or character is an error rather than being trimmed, because the digest
      // belongs to exactly the password that was printed.
      if (password.size() != kPlaceholderLength ||
          !std::all_of(password.begin(), password.end(), isPlaceholderCharacter)) {
        return platform::Error(concat("authelia printed a random password that is not ",
                                      kPlaceholderLength, " printable ASCII characters"));
      }
      return Placeholder{std::string(password), std::move(*digest)};
    }
    if (newline == std::string_view::npos) break;
    rest.remove_prefix(newline + 1);
  }
  return platform::Error(concat("could not parse random password from authelia output: ",
                                withoutPasswordLines(output)));
}

HashForm HashForms::current() const {
  // The answer can be outdated once the lock is gone. Two first calls may both see unknown and
  // both try the random form, which costs one extra run at most per call.
  platform::MutexLock lock(mutex_);
  return form_;
}

void HashForms::learnRandom() {
  platform::MutexLock lock(mutex_);
  // Only unknown moves to random, so a slower call that succeeded cannot undo a refusal learned in
  // the meantime.
  if (form_ == HashForm::unknown) form_ = HashForm::random;
}

bool HashForms::learnPassword() {
  platform::MutexLock lock(mutex_);
  // True when coming from unknown or random; afterwards the form stays password, so later calls
  // get false.
  const bool first = form_ != HashForm::password;
  form_ = HashForm::password;
  return first;
}

namespace {

// makePlaceholder's work, in a slot.
platform::Result<Placeholder> runHashCommand(const Program& program) {
  const std::string& autheliaPath = program.path();
  HashForms& forms = program.hashForms();
  if (forms.current() == HashForm::password) {
    return placeholderWithPasswordFlag(autheliaPath);
  }
  const auto ran = platform::runProcess(
      autheliaPath, {"crypto", "hash", "generate", "argon2", "--random", "--random.length",
                     std::to_string(kPlaceholderLength), "--random.characters",
                     std::string(kPasswordAlphabet), "--no-confirm", "--config", "/dev/null"});
  // This must come before the general failure check, since a refusal is a failed run as well.
  if (refusedRandomFlags(ran)) {
    if (forms.learnPassword()) {
      platform::log(
          concat("Warning: ", autheliaPath,
                 " refuses --random (unknown flag), so placeholder passwords are passed to it with "
                 "--password, where local users can read them in the process list while it runs; "
                 "an Authelia that knows --random keeps them out of every process's arguments"));
    }
    return placeholderWithPasswordFlag(autheliaPath);
  }
  // Gathered before the result is checked, because a run can print a password and still fail.
  const auto printed = printedPasswords(ran.output);
  if (!ran.ok()) {
    // Dropping the password lines is not enough: the same password may stand on another line or in
    // the process error's own message, so each printed one is cut out as well.
    return withoutPlaceholders(
        platform::Error(concat("authelia crypto failed: ", ran.error->message(),
                               ", output: ", withoutPasswordLines(ran.output))),
        printed);
  }
  // The exit status alone shows that the flags are accepted, so this is learned even if the output
  // then cannot be parsed.
  forms.learnRandom();
  auto placeholder = parseRandomPlaceholder(ran.output);
  if (!placeholder) return withoutPlaceholders(placeholder.error(), printed);
  return placeholder;
}

}  // namespace

platform::Result<Placeholder> makePlaceholder(const Program& program) {
  // Held until the function returns, so a refused first try and the run that replaces it share one
  // slot and are recorded as one outcome.
  const HashSlots::Slot slot = program.hashSlots().acquire();
  // Timed from the slot on: the wait for one shows in the request's time.
  const metrics::Stopwatch stopwatch;
  auto placeholder = runHashCommand(program);
  if (metrics::Outcomes* runs = program.hashRuns())
    runs->record(placeholder.ok(), stopwatch.elapsed());
  return placeholder;
}

}  // namespace quorvane::authelia
