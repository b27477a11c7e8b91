// Masking secrets in text before it is recorded, sent or shown, as CI systems mask
// them in their logs: every occurrence of a known secret of at least
// kMinMaskedSecretBytes becomes the mark "[redacted]". SecretMask is the one rule every
// writer uses, the error paths included.
//
// A secret is looked for in the text as a terminal shows it: the bytes a terminal drops
// (control characters, escape sequences, bidirectional controls; text::shown_char),
// every character Unicode marks default-ignorable (Default_Ignorable_Code_Point: the
// zero-width space and joiners, variation selectors, tags, the soft hyphen, the
// combining grapheme joiner, fillers; utf8proc's `ignorable`, and the code points
// Unicode reserves as such) and every combining mark (a key holds none, and a reader
// gets the key back by deleting it) part no secret, so a key with a NUL, an escape
// sequence, U+FE0F or U+0301 between its bytes is the key, and its mark covers the bytes
// between too. It is looked for in the text's own characters as well (only the
// ignorable ones and the combining marks passed over): an escape sequence a terminal
// takes together with the key's first byte hides that byte from the shown text, not from
// the file the text goes to. The text written keeps every other byte.
//
// A run of kMinMaskedSecretBytes or more of a secret's first bytes followed by a byte
// that cannot go on with a key (neither a letter or digit nor a byte of that secret nor
// a backslash, which may begin an escape that stands for one: a quote, most
// punctuation, a space, a line's end) is the secret's start cut off there, as a message
// that quotes a key cut short holds it (Incorrect API key provided: "sk-…".): it is
// masked wherever it stands, as a text's end that begins a secret is by mask_ended. A
// mark that mask or mask_ended_json puts into a text (which may be a JSON text as it is
// written) never cuts into a backslash escape ("\u001b" and the like): one that would is
// widened over it.
//
// Matching is linear in the text (one pass of a Knuth-Morris-Pratt automaton per secret
// over the shown bytes) and the result is built in one pass, so a text full of
// occurrences costs no more than any other. Occurrences that overlap (one secret inside
// another, or a secret whose start repeats its end) become one mark, so no byte of any
// occurrence is left.
#pragma once

#include <bitset>
#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/text.h"

namespace vesk::base {

// What stands in the place of a secret.
inline constexpr std::string_view kRedactedMark = "[redacted]";

// Secrets shorter than this are not masked anywhere: a key of a few bytes would turn
// every occurrence of a common word (or of every letter) into marks, in the requests
// and the session files alike. Provider keys are far longer.
inline constexpr size_t kMinMaskedSecretBytes = 8;

// A set of secrets to mask. A value type: copies are independent (the secrets and their
// match tables are copied with it), so share one where many holders need it.
class SecretMask {
 public:
  SecretMask() = default;
  // Keeps the distinct entries of `secrets` that are at least kMinMaskedSecretBytes
  // long as a terminal shows them (a byte it drops counts for nothing); the others are
  // ignored.
  explicit SecretMask(std::vector<std::string> secrets);

  bool empty() const { return needles_.empty(); }
  // The length of the longest secret (0 when empty).
  size_t longest() const { return longest_; }
  const std::vector<std::string>& secrets() const { return secrets_; }

  // Whether `text` holds any secret.
  bool occurs_in(std::string_view text) const;
  // `text` with every occurrence of a secret replaced by kRedactedMark.
  std::string mask(std::string_view text) const;
  // The rule for a text that ends where it is written or shown (an answer, its
  // reasoning, a summary, a sub-agent's result, a session's title, a string of a tool
  // call's arguments): `text` masked, and an end of it that may begin a secret masked
  // too when it holds kMinMaskedSecretBytes or more of the secret's bytes, since a text
  // cut off inside a key ends in its start. A shorter end is kept. The same as a
  // StreamMask gives out a stream that ends with `text`.
  std::string mask_ended(std::string_view text) const;
  // `value` with every string in it (object keys too) masked by mask_ended's rule, or
  // nothing when no string of it changes: a tool call's arguments, each string of which
  // ends where the model ended it.
  std::optional<nlohmann::json> mask_ended_strings(const nlohmann::json& value) const;
  // The rule for what a server sends outside the stream (an error response's body, whole
  // or cut short): `text` masked as mask_ended masks it, and, as a tool call's arguments
  // are, each string literal in it (object keys, nested values, and a last one the cut
  // left open) read as the string it stands for and masked by mask_ended's rule, since
  // each ends where the server ended it: a JSON error whose message ends in a key's start
  // holds the mark there, though the body ends in "}}". Every other byte is kept as it
  // came (the escapes of a literal too); a text that is not JSON has its quoted parts
  // read the same way.
  std::string mask_ended_json(std::string_view text) const;
  // Whether one of the string literals of a JSON text holds a secret, read as the
  // string it stands for (its escapes decoded).
  bool occurs_in_json(std::string_view json_text) const;
  // The same for a JSON text (compact or not, as this system's writers produce): the
  // secrets are masked inside its string literals (object keys included), however
  // the literal escapes them (a NUL written "\u0000" parts a key no more than a raw
  // one), and the result is the same JSON with those strings masked. A text that holds
  // no secret is returned unchanged.
  std::string mask_json(std::string_view json_text) const;
  // For a writer that does not know what it writes (a line of text, a JSON document, a
  // Markdown file): `text` with every occurrence masked, and, where a JSON string literal
  // escapes one, masked as mask_json does (a JSON document's strings first, any other
  // text's own occurrences first). Returns nothing, and copies nothing, when the text
  // holds no secret in either form.
  std::optional<std::string> mask_any(std::string_view text) const;

  // The end of the longest prefix of `text` that a mask may cover without knowing
  // what follows: everything but the longest end of `text` that is the start of a
  // secret (less than longest() of its bytes, and the bytes a terminal drops between
  // and after them), moved forward past an occurrence that straddles that point. Used
  // for text that arrives in pieces.
  size_t settled_prefix(std::string_view text) const;

  // Where a text cut before `from` may begin without keeping the end of a secret: `from`,
  // moved forward past an occurrence that straddles it. `text` holds the bytes before
  // `from` that the cut drops (longest()-1 of them suffice) so such an occurrence is seen:
  // the cut text is masked before it is cut.
  size_t settled_start(std::string_view text, size_t from) const;

  // One secret to look for (as a terminal shows it), with its Knuth-Morris-Pratt
  // failure table and the bytes that may go on with a key after a run of its first
  // bytes (letters, digits and its own bytes).
  struct Needle {
    std::string text;
    std::vector<size_t> border;
    std::bitset<256> continues;
  };

 private:
  friend class SecretScan;
  // What one scan of a whole text found: the occurrences (in order, overlapping ones
  // merged), where an end that may begin a secret starts (moved past an occurrence
  // that straddles it; the text's size when none) and how many of the secret's bytes
  // that end holds.
  struct Scanned;
  Scanned scan(std::string_view text) const;
  // `text` masked as `found` says, the end from `found.cut` on as mask_ended masks it.
  std::string masked_ended(std::string_view text, const Scanned& found) const;
  // A string a JSON literal stands for, masked: its backslashes are no escapes.
  std::string mask_string(std::string_view text) const;

  std::vector<std::string> secrets_;
  std::vector<Needle> needles_;
  size_t longest_ = 0;
};

// The search for a mask's secrets in a text fed in pieces, as a terminal shows the text:
// the bytes it drops are skipped (the state of an escape sequence kept from piece to
// piece), every other byte goes through each secret's automaton. Where the terminal
// would show a character otherwise than it is, the text's own characters go through a
// second set of automata from there on, so that a secret is found in either reading.
// Positions are offsets in the whole text fed.
class SecretScan {
 public:
  using Range = std::pair<size_t, size_t>;

  explicit SecretScan(const SecretMask& mask);
  // Feeds `piece`, whose first byte is at offset `at`; appends to `found` the [begin, end)
  // of each occurrence it completes, the bytes dropped inside it included.
  void feed(std::string_view piece, size_t at, std::vector<Range>& found);
  // Feeds one character that reads as `c` (`valid`: it was valid UTF-8) and takes the
  // bytes [begin, end).
  void feed_char(char32_t c, bool valid, size_t begin, size_t end, std::vector<Range>& found);
  // The longest end of what was fed that begins a secret, in either reading: where it
  // begins and how many of the secret's bytes it holds (0: no such end).
  std::pair<size_t, size_t> held() const;
  // Starts the removal of escape sequences afresh, as the terminal does where a streamed
  // line is closed.
  void restart_strip() { strip_ = {}; }
  // Where the escape sequence that what was fed ends in begins, if it ends in one.
  std::optional<size_t> open_sequence() const {
    if (strip_.phase == text::StripState::Phase::Ground) return std::nullopt;
    return sequence_start_;
  }
  // Starts over for another text.
  void reset();

 private:
  // One reading of the text through the automata.
  struct Reading {
    // For each secret, how many of its bytes end what was read.
    std::vector<size_t> matched;
    // Where the character of each of the last bytes read begins, by the count of bytes
    // read before it modulo the longest secret.
    std::vector<size_t> begins;
    size_t count = 0;     // bytes read
    size_t last_end = 0;  // the end of the last character read
  };
  // Reads the character `c` (not passed over) of the bytes [begin, end).
  void read(Reading& reading, char32_t c, size_t begin, size_t end, std::vector<Range>& found) const;
  // The longest end of what `reading` read that begins a secret (see held()).
  std::pair<size_t, size_t> held_in(const Reading& reading) const;

  const std::vector<SecretMask::Needle>* needles_;
  text::StripState strip_;
  size_t sequence_start_ = 0;  // where the escape sequence the terminal is in began
  Reading shown_;  // what the terminal shows
  Reading own_;    // the text's own characters, once they differ from what is shown
  bool own_apart_ = false;
};

// `text` with `secrets` masked as SecretMask::mask_any masks it, copied only when it
// holds a secret: the one scan a writer makes of what it writes. It may point into
// `text`, and into its own copy otherwise, so it is neither copied nor moved; `text`
// must outlive it.
class MaskedText {
 public:
  MaskedText(const SecretMask& secrets, std::string_view text)
      : owned_(secrets.mask_any(text)), view_(owned_ ? std::string_view(*owned_) : text) {}
  MaskedText(const MaskedText&) = delete;
  MaskedText& operator=(const MaskedText&) = delete;

  std::string_view view() const { return view_; }
  // Whether a secret was masked (the text differs from the one given).
  bool changed() const { return owned_.has_value(); }

 private:
  std::optional<std::string> owned_;
  std::string_view view_;
};

// Masks a text that arrives in pieces (a streamed answer): a secret split between
// pieces is masked all the same. Holds back only an end of the text that may begin a
// secret, so at most the mask's longest()-1 of its bytes (and the bytes a terminal drops
// between and after them), or an escape sequence left open (which may take a key's first
// byte), and nothing while the text ends otherwise. Each piece (of whole characters, as a
// stream's deltas are) is looked at once: the search goes on from where the last piece
// left it.
//
// What is held back is never given out as it is where it may be a secret's start of
// kMinMaskedSecretBytes or more: finish() gives such an end out as the mark, and gives
// a shorter one out as it is (a secret's first few bytes say little of it, and a text
// ending in the first letter of a secret must not lose that letter). Either way the end
// is kept as the context of what follows, so a piece that goes on to complete the secret
// after a finish() is masked in its part too: the secret is never given out whole, in
// one piece or across several.
class StreamMask {
 public:
  explicit StreamMask(const SecretMask& mask) : mask_(&mask), scan_(mask) {}
  // Adds `piece`; returns the masked text that no later piece can change.
  std::string push(std::string_view piece);
  // Returns what is held back, masked as said above (the stream ended, or paused for
  // longer than a reader waits). An escape sequence left open ends here, as the
  // terminal ends it where the streamed line is closed.
  std::string finish();
  // Whether some text is held back.
  bool holding() const { return pending_.size() > given_; }

 private:
  using Range = SecretScan::Range;
  // The offset up to which the text is settled (see SecretMask::settled_prefix).
  size_t settled() const;
  // The masked form of the text from the end of what was given out to the offset `end`.
  std::string give_out(size_t end) const;
  // Forgets the occurrences that end before what is held back, or inside what was given.
  void forget_given();

  const SecretMask* mask_;
  SecretScan scan_;
  // The occurrences found in pending_, in order, overlapping ones merged.
  std::vector<Range> found_;
  // The end of the text that may begin a secret, from the offset base_ on: the bytes
  // held back, after the first given_ of them, which a finish() gave out already and are
  // kept as context.
  std::string pending_;
  size_t base_ = 0;
  size_t given_ = 0;
  // Whether those given_ bytes ended in the mark: the rest of a secret they begin is
  // then covered by it.
  bool given_as_mark_ = false;
};

// The answer text and the reasoning of one streamed answer, each through a StreamMask of
// its own. A piece of one part gives out nothing the other part holds back: a secret in
// the answer split by a piece of reasoning is masked all the same, and what the other
// part held comes out when it goes on, or at finish(), after what came between.
class AnswerStreamMask {
 public:
  enum class Part : unsigned char { Text, Thinking };
  struct Piece {
    Part part;
    std::string text;
  };

  explicit AnswerStreamMask(const SecretMask& mask) : text_(mask), thinking_(mask) {}
  // Adds a piece of `part`; returns that part's text that no later piece can change
  // (nothing when it is empty).
  std::vector<Piece> push(Part part, std::string_view piece);
  // Returns what both parts hold back, as StreamMask::finish gives it out (empty ones
  // left out), the reasoning first.
  std::vector<Piece> finish();
  // Whether some text is held back.
  bool holding() const { return text_.holding() || thinking_.holding(); }

 private:
  StreamMask& of(Part part) { return part == Part::Text ? text_ : thinking_; }

  StreamMask text_;
  StreamMask thinking_;
};

}  // namespace vesk::base
