/*
 * Keeps four instruction documents in the binary and hands them out as one read-only table. Each
 * document is a raw string literal that opens with a front matter block, and its row in the table
 * pairs it with a separate name and description. BuiltinSkillSource::load turns the rows into
 * skill records; it takes name and description from the row and does not parse the front matter.
 * Everything is a view of static storage, so there is nothing to initialise or free.
 */
#include "core/capabilities/builtin_skills.h"

#include <array>

namespace vesk::capabilities {
namespace {

// The raw string ends at the first closing parenthesis that is followed directly by a double
// quote, so the text may hold quotes, pipes and line feeds but not that pair. The dashes follow
// the opening parenthesis with no line break, which puts the front matter on the first line of the
// document.
constexpr std::string_view kDebugging = R"(---
name: debugging
description: Use when encountering any bug, test failure, or unexpected behavior, before proposing fixes
---

# Systematic Debugging

## The Iron Law

NO FIXES WITHOUT ROOT CAUSE INVESTIGATION FIRST. If you haven't completed Phase 1, you cannot propose fixes.

## Phase 1: Root Cause Investigation

1. Read the full error output: messages, stack traces, line numbers, exit codes.
2. Reproduce the failure consistently with one exact command.
3. Check recent changes: diffs, new dependencies, configuration edits.
4. Gather evidence at each layer the data crosses (input, transformation, output).
5. Trace the bad value back through the data flow to where it first goes wrong.

## Phase 2: Pattern Analysis

Find working code similar to the broken code. List every difference between them, however small, and understand which dependencies and assumptions each side relies on.

## Phase 3: Hypothesis and Testing

State one hypothesis: "X is the root cause because Y". Make the smallest change that tests it and verify the result. If it fails, form a new hypothesis instead of stacking fixes. After three failed fixes, stop and question the architecture before trying again.

## Phase 4: Implementation

1. Write a failing reproduction (a test or a script) first.
2. Apply one fix that addresses the root cause.
3. Confirm with the command that failed that the error is gone.
4. Run the project's test suite to check nothing else broke.

## Red Flags — STOP and Return to Phase 1

- "Quick fix for now, investigate later"
- "Just try changing X and see if it works"
- Proposing solutions before tracing the data flow
- A third fix attempt after two failed ones

## Common Rationalizations

| Excuse | Reality |
|---|---|
| "The issue is simple, no process needed" | Simple issues have root causes too; the process is fast for them. |
| "It's an emergency, no time" | Guessing takes longer than systematic investigation. |
| "I'm confident I see the problem" | Confidence is not evidence; reproduce it first. |
)";

// The name and description lines repeat those of the row in kSkills. The row supplies the record's
// description, while this block travels inside the content, so a change of wording has to be made
// in both places for the two to agree.
constexpr std::string_view kPreCodeCheck = R"(---
name: pre-code-check
description: Use BEFORE touching any code — read context, search call sites, verify assumptions. Prevents blind edits.
---

# Pre-Code Check

## The Iron Law

NO CODE CHANGES WITHOUT PRIOR INSPECTION AND SEARCH. Do not mutate a target until you have inspected it and searched for all call sites with the active providers.

## The Checklist

1. Inspect the target file: read the code you are about to change and its surroundings.
2. Search for call sites with an active content-search provider: every use of the symbol you change.
3. Inspect the callers: confirm how they depend on the current behaviour.
4. Check for existing tests that cover the code, and run them before and after.
5. Verify assumptions: types, invariants, configuration and versions you rely on.

## Red Flags

- Editing a file you have not read in this session
- Renaming or changing a signature without a search for its uses
- "I know this code base" without looking
- Assuming a helper behaves as its name suggests
)";

// The fence and the table are plain characters to the loader, which does not interpret the body.
// The whole text is hashed into the skill's fingerprint, so even a change of spacing gives a new
// one.
constexpr std::string_view kTdd = R"(---
name: tdd
description: Use when implementing any feature or bugfix, before writing implementation code — write the test first, watch it fail, then implement
---

# Test-Driven Development

## The Iron Law

IF YOU DIDN'T WATCH THE TEST FAIL, YOU DON'T KNOW IF IT TESTS THE RIGHT THING. Always see the red before the green.

## The Cycle

```
RED      write one failing test for the next behaviour; run it; see it fail for the right reason
GREEN    write the simplest code that makes it pass; run it; see it pass
REFACTOR clean up with all tests green; run them again
```

## Phase 1: Write the Failing Test

Test one behaviour with a clear name, using the real code rather than mocks where possible. Run it and confirm it fails because the feature is missing, not because of a typo.

## Phase 2: Make It Pass

Write the minimal implementation. Do not add features the test does not ask for. Run the test and the surrounding suite.

## Phase 3: Refactor

Remove duplication and improve names while every test stays green. Run the tests after each step.

## Adapting to Project Context

| If the project has... | Then... |
|---|---|
| an existing test suite | follow its framework, layout and naming |
| no tests at all | start with one small test runner script for the code you touch |
| slow end-to-end tests only | add a fast focused test beside the code you change |

## Red Flags

- Code written before its test
- A test that passed the first time it ran
- "I'll add tests later"

## Common Rationalizations

| Excuse | Reality |
|---|---|
| "Too simple to test" | Simple code breaks too, and the test takes a minute. |
| "I tested it manually" | Manual checks are not repeatable and leave no record. |
| "Tests after achieve the same" | Tests written after pass immediately and prove nothing. |
)";

// None of the four texts contains the skill directory placeholder, so the replacement made at load
// leaves them as they are. A text that used it would get the word built-in in angle brackets, not
// a real directory.
constexpr std::string_view kVerification = R"(---
name: verification
description: Use when about to claim work is complete, fixed, or passing, before committing — requires running verification commands and confirming output before making any success claims
---

# Verification Before Completion

## The Iron Law

NO COMPLETION CLAIMS WITHOUT FRESH VERIFICATION EVIDENCE. If you haven't run the verification command, you cannot claim it passes.

## The Gate

```
1. IDENTIFY  which command proves the claim
2. RUN       the full command, fresh, now
3. READ      the whole output and the exit status
4. VERIFY    that the output confirms the claim
5. ONLY THEN make the claim, citing the evidence
```

## What Each Claim Requires

| Claim | Requires |
|---|---|
| Tests pass | the test command's output showing zero failures |
| Build succeeds | the build command exiting with status 0 |
| Bug fixed | the original reproduction now passing |
| Requirements met | a line-by-line check against the request |

## Red Flags

- "Should work now", "probably", "seems to"
- Satisfaction expressed before running anything
- Trusting a sub-agent's success report without checking

## Rationalization Prevention

Partial checks prove nothing about the rest. Earlier runs prove nothing about the current code. Confidence is not evidence: run the command.
)";

// The size must equal the number of rows. One row too many does not compile, but a larger size
// with no row to match adds an entry of empty views, which BuiltinSkillSource::load would turn
// into a skill without a name. Descriptions split over two literals are joined by the compiler
// with nothing between them, so the space before the closing quote of the first piece is needed.
constexpr std::array<BuiltinSkillText, 4> kSkills = {{
    {"debugging",
     "Use when encountering any bug, test failure, or unexpected behavior, before proposing fixes",
     kDebugging},
    {"pre-code-check",
     "Use BEFORE touching any code — read context, search call sites, verify assumptions. "
     "Prevents blind edits.",
     kPreCodeCheck},
    {"tdd",
     "Use when implementing any feature or bugfix, before writing implementation code — write "
     "the test first, watch it fail, then implement",
     kTdd},
    {"verification",
     "Use when about to claim work is complete, fixed, or passing, before committing — requires "
     "running verification commands and confirming output before making any success claims",
     kVerification},
}};

}  // namespace

// The span refers to a constexpr array at namespace scope, and the views in it to string literals,
// so callers may keep both for the life of the program.
std::span<const BuiltinSkillText> builtin_skill_texts() { return kSkills; }

}  // namespace vesk::capabilities
