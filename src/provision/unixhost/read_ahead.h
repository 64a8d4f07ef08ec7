// Answers read ahead for the next steps on one account, where every command
// is costly (a shell with transport::ShellBatch: over SSH each command is a
// session). A method that knows which questions its steps will ask (a
// checkin: the authorized_keys file, the sudoers drop-in, the account once
// more before userdel) names them here; the toolkit asks them in the same
// command as the account's first lookup, and each answer is used once, by
// the first step that asks that question, then judged exactly as the step's
// own command would have been. Steps that find no answer ask the host.
//
// A method names only questions whose answers no step before the one that
// asks changes; a change of a file through AccountFiles drops the answers
// about that file all the same. Over any other shell it does nothing. Keep it on the stack for the steps
// it serves: the answers it has left go with it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transport/transport.h"

namespace kpz::provision::unixhost {

class ReadAhead {
 public:
  ReadAhead(transport::ShellTransport& shell, std::string user);
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // A link-checked read of the account's file (AccountFiles::ReadFile).
  void Read(const std::string& path);
  // A test of whether the path exists (ShellTransport::Exists).
  void Exists(const std::string& path);
  // One more lookup of the account, after the first.
  void Lookup();

  // For the toolkit. The questions to ask beside the first lookup of user
  // over shell, once (none afterwards, or without an active object).
  static std::vector<transport::Command> Questions(transport::ShellTransport& shell,
                                                   std::string_view user);
  // The answers to what Questions gave, in its order.
  static void Answer(transport::ShellTransport& shell, std::vector<transport::Result> answers);
  // The unused answer to the question, which is then used.
  static std::optional<transport::Result> TakeRead(transport::ShellTransport& shell,
                                                   std::string_view user, const std::string& path);
  static std::optional<transport::Result> TakeExists(transport::ShellTransport& shell,
                                                     const std::string& path);
  static std::optional<transport::Result> TakeLookup(transport::ShellTransport& shell,
                                                     std::string_view user);
  // Drops the answers about path, which a step is changing.
  static void Forget(transport::ShellTransport& shell, const std::string& path);

 private:
  struct Question {
    std::string key;  // "read <path>", "exists <path>" or "lookup"
    transport::Command command;
  };
  static ReadAhead* Active(transport::ShellTransport& shell);
  std::optional<transport::Result> Take(const std::string& key);

  transport::ShellTransport& shell_;
  transport::ShellBatch* batch_;
  std::string user_;
  ReadAhead* outer_ = nullptr;  // the one this replaced for the shell
  bool asked_ = false;
  std::vector<Question> questions_;
  std::multimap<std::string, transport::Result> answers_;
};

}  // namespace kpz::provision::unixhost
