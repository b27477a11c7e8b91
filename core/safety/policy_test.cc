/*
 * Checks the command screen through one table of command lines, each with the reason expected for
 * it, run by a single loop. Admitted and refused spellings stand close together, so the rows mark
 * where a rule's match begins and ends.
 */
#include "core/safety/policy.h"

#include <gtest/gtest.h>

#include <string>

namespace vesk::safety {
namespace {

// The first matching rule gives the reason: "sudo rm -rf /" also holds the root-delete pattern,
// yet reports the prefix, which is tested earlier.
TEST(SafetyPolicyTest, RulesInOrder) {
  struct Case {
    std::string command;
    std::string reason;  // "" when admitted
  };
  // The prefix "sudo " ends in a space, so a bare "sudo" passes, while "halt" has none and also
  // catches "halting.sh". In "command -p \env reboot" the first wrapper takes two words, the
  // backslash is dropped from the third, "env" takes one, and "reboot" is left to match. In "rm --
  // -rf /" option reading stops at "--", so nothing is merged.
  const Case cases[] = {
      {"", "empty command"},
      {"  \t ", "empty command"},
      {"\u00a0\n", "empty command"},  // Unicode white space
      {"Sudo apt install x", "dangerous command prefix"},
      {"  sudo ls", "dangerous command prefix"},
      {"sudo", ""},
      {"echo sudo ls", ""},
      {"halting.sh", "dangerous command prefix"},
      {"mkfsx", "dangerous command prefix"},
      {"SHUTDOWN -h now", "dangerous command prefix"},
      {"./reboot", ""},
      {"rm -rf /tmp/build", "destructive root delete pattern"},
      {"cd x && RM -FR /", "destructive root delete pattern"},
      {"rm -rf build", ""},
      {"find . -name '*.o' -delete", "blocked destructive find -delete pattern"},
      {"ls; find . -delete", "blocked destructive find -delete pattern"},
      {"ls | FIND . -Delete", "blocked destructive find -delete pattern"},
      {"echo find -delete", ""},
      {"find .\n-delete", ""},  // `.` does not cross a line break
      {":(){:|:&};:", "fork bomb pattern"},
      {"echo x; :(){:|:&};:", "fork bomb pattern"},
      {":(){ :|:& };:", ""},
      {"dd if=x of=/dev/sda", "block device write pattern"},
      {"cat img > /dev/nvme0n1p1", "block device write pattern"},
      {"echo x >>/dev/XVDA1 ", "block device write pattern"},
      {"echo x > /dev/null", ""},
      {"dd of=/dev/sda1x", ""},
      {"dd if=/dev/sda of=disk.img", ""},
      {"sudo rm -rf /", "dangerous command prefix"},
      {"ls -la", ""},
      // Cheap respellings are seen through: white space, a leading backslash, `env`
      // and `command` wrappers, rm's options in any order or long form.
      {"\\sudo ls", "dangerous command prefix"},
      {"env sudo ls", "dangerous command prefix"},
      {"env -i PATH=/usr/bin LANG=C sudo ls", "dangerous command prefix"},
      {"env -u HOME sudo ls", "dangerous command prefix"},
      {"command sudo ls", "dangerous command prefix"},
      {"command -p \\env reboot", "dangerous command prefix"},
      {"sudo\tls", "dangerous command prefix"},
      {"rm -rf  /", "destructive root delete pattern"},
      {"rm\t-rf /", "destructive root delete pattern"},
      {"rm --recursive --force /", "destructive root delete pattern"},
      {"rm --force --recursive --no-preserve-root /", "destructive root delete pattern"},
      {"rm -r -f /", "destructive root delete pattern"},
      {"cd x && /bin/rm -Rfv /", "destructive root delete pattern"},
      {"rm -- -rf /", ""},  // removes a file named "-rf"
      {"rm -r /tmp/x", ""},
      {"env", ""},
      {"envsubst < a", ""},
      {"command -v sudo", ""},
      {"echo env sudo", ""},
  };
  for (const Case& c : cases) {
    auto reason = check_bash_command(c.command);
    // An admitted command becomes "", which no rule returns as its reason. The loop goes on after
    // a mismatch, so the printed command tells which row failed.
    EXPECT_EQ(std::string(reason.value_or("")), c.reason) << c.command;
  }
}

}  // namespace
}  // namespace vesk::safety
