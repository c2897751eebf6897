/*
 * Feeds callers a flat run of YAML events in which an alias has already been replaced by the
 * events of the node it names. next() draws from the innermost running replay, or from the parser
 * when none runs. While an anchored node is open, parsed events are also copied to a log, and a
 * finished definition is just a range of that log. Meeting an alias pushes its range on a stack
 * and the loop goes on, so aliases inside replayed nodes expand the same way. The end of the root
 * node ends the stream, and what follows it in the input is left unparsed.
 */
#include "authelia/yaml_events.hpp"

#include <yaml.h>

#include "platform/text.hpp"

namespace quorvane::authelia::yaml {
namespace {

using platform::concat;

// Deeper than any users file or configuration needs, shallow enough that no
// reader of the events runs short of anything.
constexpr std::size_t kMaxDepth = 1000;

// A file of a few bytes can describe an enormous document: an alias makes a
// node appear again wherever it is used, and aliases of aliases multiply.
// Every event an alias brings back is charged (a fixed cost and its text)
// against a budget that grows with the bytes read, so such a file fails
// instead of exhausting memory or time; a file without aliases is never
// charged.
constexpr std::size_t kBudgetBase = std::size_t{64} << 20;
constexpr std::size_t kBudgetPerByte = 32;
// Charged even for events without text, such as collection ends, so a replay of empty nodes still
// uses up the budget. An untagged "abc" costs 16 + 3 = 19.
constexpr std::size_t kReplayedEventCost = 16;

// libyaml counts lines and columns from 0.
Mark markOf(const yaml_mark_t& mark) { return {mark.line + 1, mark.column + 1}; }

// libyaml gives null for an absent tag or anchor, which becomes an empty string here.
std::string textOf(const yaml_char_t* text) {
  return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text));
}

}  // namespace

bool Event::isNull() const {
  if (type != Type::kScalar || !plain || !(tag.empty() || tag == kNullTag)) return false;
  return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

std::string_view Event::kindName() const {
  switch (type) {
    case Type::kMappingStart:
      return "!!map";
    case Type::kSequenceStart:
      return "!!seq";
    default:
      return "!!str";
  }
}

platform::Error errorAt(const Mark& mark, std::string_view what) {
  return platform::Error(concat("yaml: line ", mark.line, ", column ", mark.column, ": ", what));
}

EventStream::EventStream(std::string_view text) : parser_(std::make_unique<yaml_parser_t>()) {
  setUp();
  yaml_parser_set_input_string(parser_.get(), reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  // The whole text counts towards the alias budget from the start; with a ByteSource the budget
  // grows as chunks arrive.
  bytesRead_ = text.size();
}

EventStream::EventStream(ByteSource source)
    : parser_(std::make_unique<yaml_parser_t>()), source_(std::move(source)) {
  setUp();
  // The parser keeps this pointer for its callbacks, so the stream must stay at one address; the
  // deleted copy operations also rule out moves.
  yaml_parser_set_input(parser_.get(), &EventStream::readHandler, this);
}

EventStream::~EventStream() { yaml_parser_delete(parser_.get()); }

void EventStream::setUp() {
  // Only fails when memory is short; the parser then reports a memory error
  // at its first event.
  if (!yaml_parser_initialize(parser_.get())) parser_->error = YAML_MEMORY_ERROR;
}

int EventStream::readHandler(void* data, unsigned char* buffer, std::size_t size,
                             std::size_t* sizeRead) {
  auto* self = static_cast<EventStream*>(data);
  auto got = self->source_(std::span<char>(reinterpret_cast<char*>(buffer), size));
  if (!got) {
    // libyaml learns only that the read failed, so the source's error is kept here for
    // parserError() to return in place of libyaml's message.
    self->sourceError_ = got.error();
    return 0;
  }
  *sizeRead = *got;
  self->bytesRead_ += *got;
  return 1;
}

platform::Error EventStream::parserError() const {
  if (sourceError_) return *sourceError_;
  const yaml_parser_t& parser = *parser_;
  const std::string problem = parser.problem != nullptr ? parser.problem : "unknown error";
  switch (parser.error) {
    case YAML_MEMORY_ERROR:
      return platform::Error("yaml: out of memory");
    case YAML_READER_ERROR:
      return platform::Error(concat("yaml: byte ", parser.problem_offset, ": ", problem));
    default:
      break;
  }
  std::string what = problem;
  if (parser.context != nullptr) {
    const Mark context = markOf(parser.context_mark);
    what +=
        concat(" (", parser.context, " at line ", context.line, ", column ", context.column, ")");
  }
  return errorAt(markOf(parser.problem_mark), what);
}

platform::Result<EventStream::Logged> EventStream::parse() {
  while (true) {
    yaml_event_t raw;
    // The stored error is tested first because libyaml, called again after a failure, reports
    // success with an empty event, which the default case below would turn into a normal end.
    if (parser_->error != YAML_NO_ERROR || !yaml_parser_parse(parser_.get(), &raw)) {
      return parserError();
    }
    // Frees the event on each way out of the loop body, including continue. Text must be copied
    // before that, and anchor, which points into raw, is valid only until then.
    struct Release {
      yaml_event_t* event;
      ~Release() { yaml_event_delete(event); }
    } release{&raw};
    Logged logged;
    Event& event = logged.event;
    event.mark = markOf(raw.start_mark);
    const yaml_char_t* anchor = nullptr;
    switch (raw.type) {
      case YAML_STREAM_START_EVENT:
      case YAML_DOCUMENT_START_EVENT:
        continue;
      case YAML_ALIAS_EVENT: {
        const auto found = anchors_.find(textOf(raw.data.alias.anchor));
        if (found == anchors_.end()) return errorAt(event.mark, "unknown anchor");
        // In "&a [*a]" the name is already known when the alias comes, but its range has no end
        // yet and would contain itself.
        if (!definitions_[found->second].complete) {
          return errorAt(event.mark, "alias inside the node its anchor names");
        }
        // The definition's index is kept, not the name, so reusing the anchor later does not
        // change what this alias means.
        logged.alias = found->second;
        break;
      }
      case YAML_SCALAR_EVENT:
        event.type = Event::Type::kScalar;
        // Copied by length, since an escape can put a zero byte inside the value.
        event.text.assign(reinterpret_cast<const char*>(raw.data.scalar.value),
                          raw.data.scalar.length);
        event.tag = textOf(raw.data.scalar.tag);
        event.plain = raw.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
        anchor = raw.data.scalar.anchor;
        break;
      case YAML_SEQUENCE_START_EVENT:
        event.type = Event::Type::kSequenceStart;
        event.tag = textOf(raw.data.sequence_start.tag);
        anchor = raw.data.sequence_start.anchor;
        break;
      case YAML_MAPPING_START_EVENT:
        event.type = Event::Type::kMappingStart;
        event.tag = textOf(raw.data.mapping_start.tag);
        anchor = raw.data.mapping_start.anchor;
        break;
      case YAML_SEQUENCE_END_EVENT:
        event.type = Event::Type::kSequenceEnd;
        break;
      case YAML_MAPPING_END_EVENT:
        event.type = Event::Type::kMappingEnd;
        break;
      default:  // the document's or the stream's end
        event.type = Event::Type::kEnd;
        return logged;
    }
    // Aliases are recorded too, as a single unexpanded entry, so the log grows with the file and
    // not with its expansion. Their event keeps the default type kEnd and so leaves parsedDepth_
    // alone.
    if (auto recorded = record(logged, reinterpret_cast<const char*>(anchor)); !recorded) {
      return recorded.error();
    }
    return logged;
  }
}

platform::Status EventStream::record(const Logged& logged, const char* anchor) {
  const Event& event = logged.event;
  if (anchor != nullptr) {
    const std::size_t id = definitions_.size();
    definitions_.push_back({log_.size(), 0, false});
    anchors_[anchor] = id;
    // A scalar is complete at once: with 5 entries in the log its range is [5, 6). Returning here
    // keeps it from being logged a second time below when an outer node is open.
    if (event.isScalar()) {
      log_.push_back(logged);
      definitions_[id] = {log_.size() - 1, log_.size(), true};
      return platform::success();
    }
    // Stores the depth before this collection is counted, the value parsedDepth_ returns to at its
    // end event.
    open_.emplace_back(id, parsedDepth_);
  }
  if (!open_.empty()) log_.push_back(logged);
  if (event.startsCollection()) ++parsedDepth_;
  if (event.type == Event::Type::kMappingEnd || event.type == Event::Type::kSequenceEnd) {
    --parsedDepth_;
    // Runs after the end event was logged, so the range includes it. For "&a [&b [x]]" the inner
    // end brings the depth back to 1 and gives b [1, 4); the outer end brings it to 0 and gives a
    // [0, 5).
    while (!open_.empty() && open_.back().second == parsedDepth_) {
      Definition& done = definitions_[open_.back().first];
      done.end = log_.size();
      done.complete = true;
      open_.pop_back();
    }
  }
  return platform::success();
}

platform::Status EventStream::charge(const Event& event) {
  const std::size_t cost = kReplayedEventCost + event.text.size() + event.tag.size();
  const std::size_t budget = kBudgetBase + kBudgetPerByte * bytesRead_;
  // A file of 1,000 bytes may replay 67,108,864 + 32,000 units of cost.
  if (spent_ + cost > budget) {
    return platform::Error("yaml: document too large: its aliases expand beyond the size limit");
  }
  spent_ += cost;
  return platform::success();
}

platform::Status EventStream::startReplay(std::size_t definition, const Mark& at) {
  if (replays_.size() >= kMaxDepth) return errorAt(at, "aliases nested too deeply");
  const Definition& named = definitions_[definition];
  replays_.push_back({named.begin, named.end});
  return platform::success();
}

// Counts replayed events as well, so nesting built up through aliases meets the same limit as
// nesting written out.
platform::Status EventStream::track(const Event& event) {
  if (event.startsCollection()) {
    if (++depth_ > kMaxDepth) {
      return errorAt(event.mark, concat("nested deeper than ", kMaxDepth, " levels"));
    }
  } else if (event.type != Event::Type::kScalar) {
    --depth_;
  }
  if (depth_ == 0) ended_ = true;  // the root node is complete
  return platform::success();
}

platform::Result<Event> EventStream::next() {
  while (true) {
    if (ended_) return Event{};
    Logged logged;
    if (!replays_.empty()) {
      Replay& top = replays_.back();
      if (top.next == top.end) {
        replays_.pop_back();
        continue;
      }
      // Copied, because another alias may replay the same entry. The position moves on before
      // startReplay() can grow replays_ and invalidate top.
      logged = log_[top.next++];
      if (auto charged = charge(logged.event); !charged) return charged.error();
    } else {
      auto parsed = parse();
      if (!parsed) return parsed.error();
      logged = std::move(*parsed);
    }
    if (logged.alias) {
      if (auto started = startReplay(*logged.alias, logged.event.mark); !started) {
        return started.error();
      }
      continue;
    }
    if (logged.event.type == Event::Type::kEnd) {
      ended_ = true;
      return Event{};
    }
    if (auto tracked = track(logged.event); !tracked) return tracked.error();
    return std::move(logged.event);
  }
}

platform::Status EventStream::skip(const Event& first) {
  if (!first.startsCollection()) return platform::success();
  // The first event has already been taken, so its own level is open from the start. Events come
  // through next(), so skipped aliases are expanded and charged too.
  std::size_t open = 1;
  while (open > 0) {
    auto event = next();
    if (!event) return event.error();
    if (event->startsCollection()) {
      ++open;
    } else if (event->type == Event::Type::kEnd) {
      // Tested before the branch below, which would otherwise count the stream's end as closing a
      // level.
      return errorAt(first.mark, "node not closed");
    } else if (!event->isScalar()) {
      --open;
    }
  }
  return platform::success();
}

}  // namespace quorvane::authelia::yaml
