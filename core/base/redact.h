// Masking secrets in text before it is recorded or sent, as CI systems mask them in
// their logs: every occurrence of a known secret becomes the mark "[redacted]".
//
// Matching is linear in the text (one Knuth-Morris-Pratt pass per secret) and the
// result is built in one pass, so a text full of occurrences costs no more than any
// other. Occurrences that overlap (one secret inside another, or a secret whose start
// repeats its end) become one mark, so no byte of any occurrence is left.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::base {

// What stands in the place of a secret.
inline constexpr std::string_view kRedactedMark = "[redacted]";

// Secrets shorter than this are not masked: a key of a few bytes would turn every
// occurrence of a common word (or of every letter) into marks. Provider keys are far
// longer.
inline constexpr size_t kMinMaskedSecretBytes = 8;

// `text` with every occurrence of any non-empty entry of `secrets` replaced by
// kRedactedMark, whatever its length.
std::string redact_all(std::string_view text, std::span<const std::string> secrets);

// A set of secrets to mask. A value type: copies are independent and cheap (the
// secrets and their match tables).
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

  // The end of the longest prefix of `text` that a mask may cover without knowing
  // what follows: everything but the last longest()-1 bytes, moved forward past an
  // occurrence that straddles that point. Used for text that arrives in pieces.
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
// pieces is masked all the same. Holds back at most the mask's longest()-1 bytes
// (more only while an occurrence is still open at the end).
class StreamMask {
 public:
  explicit StreamMask(const SecretMask& mask) : mask_(&mask) {}
  // Adds `piece`; returns the masked text that no later piece can change.
  std::string push(std::string_view piece);
  // Returns the rest, masked, and starts over.
  std::string finish();

 private:
  const SecretMask* mask_;
  std::string pending_;
};

}  // namespace vesk::base
