/*
 * Strips comments with a state machine that takes its input byte by byte and keeps its state
 * between calls, so a document may be cut anywhere, even inside a comment or right after a
 * backslash. A slash or backslash that needs the next byte to be understood is held in the state
 * and not yet written. Finish must therefore follow the last Feed, as StripComments does for a
 * whole text.
 */
#include "core/infra/conf/strip.h"

#include <array>

namespace kh::conf {

namespace {

// Bytes that end a run of plain content.
constexpr auto kContentStops = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : {'"', '\'', '#', '/', '\\'}) t[c] = true;
  return t;
}();

// The length of the run at the front of `in` that holds none of the bytes `stops` marks.
size_t RunWithout(std::string_view in, const std::array<bool, 256>& stops) {
  // The cast keeps bytes from 0x80 up, as in UTF-8 text, from becoming negative indexes where char
  // is signed.
  size_t i = 0;
  while (i < in.size() && !stops[static_cast<unsigned char>(in[i])]) ++i;
  return i;
}

}  // namespace

void CommentStripper::Feed(std::string_view in, std::string& out) {
  static constexpr auto kDoubleStops = [] {
    std::array<bool, 256> t{};
    t['"'] = t['\\'] = true;
    return t;
  }();
  static constexpr auto kSingleStops = [] {
    std::array<bool, 256> t{};
    t['\''] = t['\\'] = true;
    return t;
  }();
  for (size_t i = 0; i < in.size(); ++i) {
    // Plain runs of content and quoted text are copied whole; only the bytes that can change
    // the state go through the machine below.
    if (state_ == State::Content || state_ == State::DoubleQuoted || state_ == State::SingleQuoted) {
      // Each table must mark every byte its state reacts to below, since an unmarked one is copied
      // as plain text. For a"b the run copies a and stops at the quote, which the switch then
      // handles.
      const auto& stops = state_ == State::Content ? kContentStops : state_ == State::DoubleQuoted ? kDoubleStops : kSingleStops;
      size_t n = RunWithout(in.substr(i), stops);
      out.append(in.substr(i, n));
      i += n;
      if (i == in.size()) break;
    } else if (state_ == State::LineComment) {
      size_t lf = in.find('\n', i);
      if (lf == std::string_view::npos) break;
      // Lands on the line feed itself, so that the switch still copies it and leaves the comment.
      i = lf;
    }
    char c = in[i];
    switch (state_) {
      case State::Content:
        switch (c) {
          case '"': state_ = State::DoubleQuoted; out.push_back(c); break;
          case '\'': state_ = State::SingleQuoted; out.push_back(c); break;
          case '#': state_ = State::LineComment; break;
          case '/': state_ = State::Slash; break;
          case '\\': state_ = State::Escape; break;
          default: out.push_back(c); break;
        }
        break;
      case State::Escape:
        out.push_back('\\');
        out.push_back(c);
        state_ = State::Content;
        break;
      case State::DoubleQuoted:
        if (c == '\\') {
          state_ = State::DoubleQuotedEscape;
          break;
        }
        out.push_back(c);
        if (c == '"') state_ = State::Content;
        break;
      case State::DoubleQuotedEscape:
        out.push_back('\\');
        out.push_back(c);
        state_ = State::DoubleQuoted;
        break;
      case State::SingleQuoted:
        if (c == '\\') {
          state_ = State::SingleQuotedEscape;
          break;
        }
        out.push_back(c);
        if (c == '\'') state_ = State::Content;
        break;
      case State::SingleQuotedEscape:
        out.push_back('\\');
        out.push_back(c);
        state_ = State::SingleQuoted;
        break;
      case State::LineComment:
        if (c == '\n') {
          out.push_back(c);
          state_ = State::Content;
        }
        break;
      case State::Slash:
        if (c == '*') {
          state_ = State::BlockComment;
        } else if (c == '/') {
          state_ = State::LineComment;
        } else {
          // No comment after all: the held slash goes out with this byte, whatever it is. In a/"b
          // the quote is thus copied without opening a quoted text.
          out.push_back('/');
          out.push_back(c);
          state_ = State::Content;
        }
        break;
      case State::BlockComment:
        if (c == '*') state_ = State::Star;
        else if (c == '\n') out.push_back(c);
        break;
      case State::Star:
        if (c == '/') {
          state_ = State::Content;
        } else if (c == '*') {
          // stays
        } else {
          if (c == '\n') out.push_back(c);
          state_ = State::BlockComment;
        }
        break;
    }
  }
}

void CommentStripper::Finish(std::string& out) {
  // A slash or backslash still waiting for the next byte is passed on, so that a truncated
  // document fails where it ends.
  if (state_ == State::Slash) out.push_back('/');
  if (state_ == State::Escape || state_ == State::DoubleQuotedEscape || state_ == State::SingleQuotedEscape)
    out.push_back('\\');
  // The object can now take a new document. An unclosed comment or quote raises no error here.
  state_ = State::Content;
}

std::string StripComments(std::string_view in) {
  std::string out;
  // Enough for the whole result, as no input byte yields more than one output byte.
  out.reserve(in.size());
  CommentStripper s;
  s.Feed(in, out);
  s.Finish(out);
  return out;
}

}  // namespace kh::conf
