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
#include <utility>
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
  // The rule for a text that ends where it is written or shown (an answer, its
  // reasoning, a summary, a sub-agent's result, a session's title): `text` masked, and
  // an end of it that may begin a secret masked too when it is kMinMaskedSecretBytes or
  // longer, since a text cut off inside a key ends in its start. A shorter end is kept.
  // The same as a StreamMask gives out a stream that ends with `text`.
  std::string mask_ended(std::string_view text) const;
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

  // Where a text cut before `from` may begin without keeping the end of a secret: `from`,
  // moved forward past an occurrence that straddles it. `text` holds the bytes before
  // `from` that the cut drops (longest()-1 of them suffice) so such an occurrence is seen:
  // the cut text is masked before it is cut.
  size_t settled_start(std::string_view text, size_t from) const;

  // One secret to look for, with its Knuth-Morris-Pratt failure table.
  struct Needle {
    std::string text;
    std::vector<size_t> border;
  };

 private:
  friend class StreamMask;
  // The [begin, end) ranges of the occurrences in `text`, in order, overlapping ones
  // merged.
  std::vector<std::pair<size_t, size_t>> occurrences(std::string_view text) const;

  std::vector<std::string> secrets_;
  std::vector<Needle> needles_;
  std::vector<Needle> escaped_;  // the secrets as a JSON string literal holds them
  size_t longest_ = 0;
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
// secret, so at most the mask's longest()-1 bytes, and nothing while the text ends
// otherwise.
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
  explicit StreamMask(const SecretMask& mask) : mask_(&mask) {}
  // Adds `piece`; returns the masked text that no later piece can change.
  std::string push(std::string_view piece);
  // Returns what is held back, masked as said above (the stream ended, or paused for
  // longer than a reader waits).
  std::string finish();
  // Whether some text is held back.
  bool holding() const { return pending_.size() > given_; }

 private:
  // The masked form of pending_'s bytes from given_ to `end`, where the secrets are
  // found in its bytes up to `end`.
  std::string give_out(size_t end) const;

  const SecretMask* mask_;
  // The end of the text that may begin a secret: the bytes held back, after the first
  // given_ of them, which a finish() gave out already and are kept as context.
  std::string pending_;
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
