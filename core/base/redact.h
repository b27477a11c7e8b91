// Masking secrets in text before it is recorded, sent or shown, as CI systems mask
// them in their logs: every occurrence of a known secret of at least
// kMinMaskedSecretBytes becomes the mark "[redacted]". SecretMask is the one rule every
// writer uses, the error paths included.
//
// Matching is linear in the text (one Knuth-Morris-Pratt pass per secret) and the
// result is built in one pass, so a text full of occurrences costs no more than any
// other. Occurrences that overlap (one secret inside another, or a secret whose start
// repeats its end) become one mark, so no byte of any occurrence is left.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  // long; the others are ignored.
  explicit SecretMask(std::vector<std::string> secrets);

  bool empty() const { return needles_.empty(); }
  // The length of the longest secret (0 when empty).
  size_t longest() const { return longest_; }
  const std::vector<std::string>& secrets() const { return secrets_; }

  // Whether `text` holds any secret.
  bool occurs_in(std::string_view text) const;
  // `text` with every occurrence of a secret replaced by kRedactedMark.
  std::string mask(std::string_view text) const;
  // Whether a JSON text may hold a secret in one of its strings (a false positive is
  // possible, a false negative is not).
  bool occurs_in_json(std::string_view json_text) const;
  // The same for a JSON text (compact or not, as this system's writers produce): the
  // secrets are masked inside its string literals (object keys included), however
  // the literal escapes them, and the result is the same JSON with those strings
  // masked. A text that holds no secret is returned unchanged.
  std::string mask_json(std::string_view json_text) const;
  // For a writer that does not know what it writes (a line of text, a JSON document, a
  // Markdown file): `text` with every occurrence masked, and then, where a JSON string
  // literal escapes one, masked as mask_json does. Returns nothing, and copies nothing,
  // when the text holds no secret in either form.
  std::optional<std::string> mask_any(std::string_view text) const;

  // The end of the longest prefix of `text` that a mask may cover without knowing
  // what follows: everything but the longest end of `text` that is the start of a
  // secret (so less than longest() bytes), moved forward past an occurrence that
  // straddles that point. Used for text that arrives in pieces.
  size_t settled_prefix(std::string_view text) const;

  // One secret to look for, with its Knuth-Morris-Pratt failure table.
  struct Needle {
    std::string text;
    std::vector<size_t> border;
  };

 private:
  std::vector<std::string> secrets_;
  std::vector<Needle> needles_;
  std::vector<Needle> escaped_;  // the secrets as a JSON string literal holds them
  size_t longest_ = 0;
};

// Masks a text that arrives in pieces (a streamed answer): a secret split between
// pieces is masked all the same. Holds back only an end of the text that may begin a
// secret, so at most the mask's longest()-1 bytes, and nothing while the text ends
// otherwise.
class StreamMask {
 public:
  explicit StreamMask(const SecretMask& mask) : mask_(&mask) {}
  // Adds `piece`; returns the masked text that no later piece can change.
  std::string push(std::string_view piece);
  // Returns the rest, masked, and starts over.
  std::string finish();
  // Whether some text is held back.
  bool holding() const { return !pending_.empty(); }

 private:
  const SecretMask* mask_;
  std::string pending_;
};

// The answer text and the reasoning of one streamed answer, each through a StreamMask of
// its own. They stream in turns: a piece of one first gives out all that the other holds
// back, so what comes out keeps the stream's order.
class AnswerStreamMask {
 public:
  enum class Part : unsigned char { Text, Thinking };
  struct Piece {
    Part part;
    std::string text;
  };

  explicit AnswerStreamMask(const SecretMask& mask) : text_(mask), thinking_(mask) {}
  // Adds a piece of `part`; returns what no later piece can change, in order: the other
  // part's rest, then this part's settled text (empty ones left out).
  std::vector<Piece> push(Part part, std::string_view piece);
  // Returns the rest of both parts, masked (empty ones left out), and starts over.
  std::vector<Piece> finish();
  // Whether some text is held back.
  bool holding() const { return text_.holding() || thinking_.holding(); }

 private:
  StreamMask& of(Part part) { return part == Part::Text ? text_ : thinking_; }

  StreamMask text_;
  StreamMask thinking_;
};

}  // namespace vesk::base
