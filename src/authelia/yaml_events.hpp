#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/result.hpp"

// The events of a YAML document, read with libyaml's streaming parser: a
// reader builds its records as the events come, without a document tree.
// Aliases are replaced by the events of the node they name, within a budget;
// nesting is limited; every error names a line and column (or a byte
// offset), never the document's text.
struct yaml_parser_s;

namespace quorvane::authelia::yaml {

struct Mark {
  std::size_t line = 0;    // from 1
  std::size_t column = 0;  // from 1
};

struct Event {
  enum class Type { kScalar, kMappingStart, kMappingEnd, kSequenceStart, kSequenceEnd, kEnd };
  Type type = Type::kEnd;
  std::string text;    // a scalar's value
  std::string tag;     // as resolved by the parser ("tag:yaml.org,2002:str"), or empty
  bool plain = false;  // a scalar written without quotes or block indicators
  Mark mark;

  bool isScalar() const { return type == Type::kScalar; }
  bool startsCollection() const {
    return type == Type::kMappingStart || type == Type::kSequenceStart;
  }
  // A plain, untagged (or !!null) null word: "", "~", "null", "Null", "NULL".
  bool isNull() const;
  // The YAML kind the node starting here has, as messages name it: "!!str",
  // "!!map", "!!seq".
  std::string_view kindName() const;
};

inline constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";
inline constexpr std::string_view kIntTag = "tag:yaml.org,2002:int";
inline constexpr std::string_view kBoolTag = "tag:yaml.org,2002:bool";
inline constexpr std::string_view kNullTag = "tag:yaml.org,2002:null";

// "yaml: line L, column C: what".
platform::Error errorAt(const Mark& mark, std::string_view what);

// Takes the next bytes into buffer: how many (0 at the end). An error ends
// the reading and is returned as it is.
using ByteSource = std::function<platform::Result<std::size_t>(std::span<char> buffer)>;

class EventStream {
 public:
  // Reads text, which must outlive the stream.
  explicit EventStream(std::string_view text);
  // Reads what source gives, as the parser asks for it.
  explicit EventStream(ByteSource source);
  ~EventStream();
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // The next event of the first document; kEnd once its root node is done
  // (or when there is no document). Errors end the stream.
  platform::Result<Event> next();

  // Passes over the rest of a node whose first event was taken.
  platform::Status skip(const Event& first);

  // The source's own error, when a failure came from it.
  const std::optional<platform::Error>& sourceError() const { return sourceError_; }

 private:
  // A node that an anchor names: its events in the log, [begin, end).
  struct Definition {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool complete = false;
  };
  // Where an alias's replay stands.
  struct Replay {
    std::size_t next = 0;
    std::size_t end = 0;
  };
  // What the log holds: an event, or an alias (the definition it names).
  struct Logged {
    Event event;
    std::optional<std::size_t> alias;
  };

  void setUp();
  static int readHandler(void* data, unsigned char* buffer, std::size_t size,
                         std::size_t* sizeRead);
  platform::Error parserError() const;
  // The next event from the parser, or an alias's definition.
  platform::Result<Logged> parse();
  // Keeps a parsed event in the log while an anchored node is open, and
  // opens and closes definitions; anchor is the event's anchor, if any.
  platform::Status record(const Logged& logged, const char* anchor);
  platform::Status startReplay(std::size_t definition, const Mark& at);
  platform::Status charge(const Event& event);
  platform::Status track(const Event& event);

  std::unique_ptr<yaml_parser_s> parser_;
  ByteSource source_;
  std::optional<platform::Error> sourceError_;
  std::size_t bytesRead_ = 0;
  bool ended_ = false;
  std::size_t depth_ = 0;        // of the events handed out
  std::size_t parsedDepth_ = 0;  // of the events the parser gave

  std::vector<Logged> log_;  // events of anchored nodes, while one is open
  std::vector<Definition> definitions_;
  std::unordered_map<std::string, std::size_t> anchors_;   // name -> latest definition
  std::vector<std::pair<std::size_t, std::size_t>> open_;  // definition, parsedDepth_ at its start
  std::vector<Replay> replays_;
  std::size_t spent_ = 0;  // by replayed events
};

}  // namespace quorvane::authelia::yaml
