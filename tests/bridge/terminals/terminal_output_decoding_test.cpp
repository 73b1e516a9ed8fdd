// Decoding of the terminal operations, the exit notice's exact text, the
// child's command line and the environment rules.

#include <gtest/gtest.h>

#include "bridge/terminals/pty_commands.hpp"
#include "bridge/terminals/pty_manager.hpp"
#include "platform/terminals/pty.hpp"

namespace vaxo {
namespace {

// Checks the terminal decoders, the exit message, the shell command and the environment by calling
// each function directly, without opening a session. Most tests are tables of an input and its
// exact result, with a trace naming the failing row in all but the environment table. Operations
// are parsed here and the value is taken without a check, so each has to be valid JSON, and a
// refusal in the tables comes from the decoder rather than the parser.
Json op(const char* text) { return parse_json(text).value(); }

// Sizes are whole numbers from 0 to 65535. Absent or null gives 80 by 24, while an explicit 0 is
// kept. Out-of-range values are refused instead of wrapped: 70000 cut to 16 bits would become
// 4464, and -1 would become 65535. A number written with a fraction is refused even when it is
// whole, as 80.0 is. Unknown keys are ignored, and "type" is not needed at this stage.
TEST(PtyDecode, CreateTable) {
  struct Case {
    const char* operation;
    bool ok;
    std::uint16_t cols, rows;
  } cases[] = {
      {R"({"type":"pty_create","sessionId":"s","command":""})", true, 80, 24},
      {R"({"sessionId":"s","command":"ls","cols":null,"rows":null})", true, 80, 24},
      {R"({"sessionId":"s","command":"ls","cols":0,"rows":65535})", true, 0, 65535},
      {R"({"sessionId":"s","command":"ls","cols":132,"rows":43,"extra":[1]})", true, 132, 43},
      {R"({"sessionId":"s","command":"ls","cols":70000})", false, 0, 0},
      {R"({"sessionId":"s","command":"ls","cols":-1})", false, 0, 0},
      {R"({"sessionId":"s","command":"ls","cols":80.5})", false, 0, 0},
      {R"({"sessionId":"s","command":"ls","cols":80.0})", false, 0, 0},
      {R"({"sessionId":"s","command":"ls","rows":"24"})", false, 0, 0},
      {R"({"sessionId":"s"})", false, 0, 0},                      // no command
      {R"({"command":"ls"})", false, 0, 0},                       // no sessionId
      {R"({"sessionId":null,"command":"ls"})", false, 0, 0},
      {R"({"sessionId":7,"command":"ls"})", false, 0, 0},
      {R"({"sessionId":"s","command":"ls","cwd":3})", false, 0, 0},
      {R"({"sessionId":"s","command":"ls","env":{"A":1}})", false, 0, 0},
      {R"({"sessionId":"s","command":"ls","env":["A"]})", false, 0, 0},
      {R"(["sessionId","s"])", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    Result<AuthorizedPtyCreate> r = decode_authorized_pty_create(op(c.operation));
    // An assertion rather than an expectation, because the lines below read the value or the error
    // according to c.ok. A mismatch therefore ends the whole test, not just this row.
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error());
    if (c.ok) {
      EXPECT_EQ(r->cols, c.cols);
      EXPECT_EQ(r->rows, c.rows);
    } else {
      EXPECT_EQ(r.error(), "Invalid authorized PTY");  // never the decoder's detail
    }
  }

  Result<AuthorizedPtyCreate> full = decode_authorized_pty_create(
      op(R"({"sessionId":"id","command":"echo","cwd":"/tmp","env":{"B":"2","A":"1"}})"));
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->session_id, "id");
  EXPECT_EQ(full->cwd, "/tmp");
  ASSERT_TRUE(full->env.has_value());
  EXPECT_EQ(full->env->size(), 2u);
  // For the optional fields null means the same as absent, whereas a null sessionId is refused in
  // the table above.
  Result<AuthorizedPtyCreate> nulls =
      decode_authorized_pty_create(op(R"({"sessionId":"id","command":"","cwd":null,"env":null})"));
  ASSERT_TRUE(nulls.ok());
  EXPECT_FALSE(nulls->cwd.has_value());
  EXPECT_FALSE(nulls->env.has_value());
}

// Unlike create, resize has no default size: a null or absent cols is refused, and 65536 is one
// past the largest value. Input may be an empty string, but its data has to be present.
TEST(PtyDecode, InputResizeKillTable) {
  enum Kind { Input, Resize, Kill };
  struct Case {
    Kind kind;
    const char* operation;
    bool ok;
  } cases[] = {
      {Input, R"({"sessionId":"s","data":""})", true},
      {Input, R"({"sessionId":"s","data":"ls\r"})", true},
      {Input, R"({"sessionId":"s"})", false},
      {Input, R"({"sessionId":"s","data":null})", false},
      {Input, R"({"sessionId":1,"data":"x"})", false},
      {Resize, R"({"sessionId":"s","cols":100,"rows":30})", true},
      {Resize, R"({"sessionId":"s","cols":null,"rows":30})", false},
      {Resize, R"({"sessionId":"s","rows":30})", false},
      {Resize, R"({"sessionId":"s","cols":65536,"rows":30})", false},
      {Resize, R"({"sessionId":"s","cols":100,"rows":2.5})", false},
      {Kill, R"({"sessionId":"s","type":"pty_kill"})", true},
      {Kill, R"({"sessionId":[]})", false},
      {Kill, R"({})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    const Json o = op(c.operation);
    switch (c.kind) {
      case Input: {
        auto r = decode_authorized_pty_input(o);
        EXPECT_EQ(r.ok(), c.ok);
        if (!r.ok()) {
          EXPECT_EQ(r.error(), "Invalid authorized PTY input");
        }
        break;
      }
      case Resize: {
        auto r = decode_authorized_pty_resize(o);
        EXPECT_EQ(r.ok(), c.ok);
        if (!r.ok()) {
          EXPECT_EQ(r.error(), "Invalid authorized PTY resize");
        }
        break;
      }
      case Kill: {
        auto r = decode_authorized_pty_kill(o);
        EXPECT_EQ(r.ok(), c.ok);
        if (!r.ok()) {
          EXPECT_EQ(r.error(), "Invalid authorized PTY kill");
        }
        break;
      }
    }
  }
}

// The object is written as JSON text, and that text is then written again as a JSON string, so
// escapes double up. A quotation mark in the id becomes \" in the object and \\\" in the message;
// a newline becomes \n and then \\n. The comparison is exact, so key order and spacing count too.
TEST(PtyDecode, ExitNoticeIsAJsonStringOfTheSortedObject) {
  struct Case {
    std::int32_t code;
    const char* id;
    const char* expected;
  } cases[] = {
      {3, "s1", R"("{\"exitCode\":3,\"sessionId\":\"s1\",\"type\":\"exit\"}")"},
      {-1, "", R"("{\"exitCode\":-1,\"sessionId\":\"\",\"type\":\"exit\"}")"},
      {-2147483647 - 1, "x", R"("{\"exitCode\":-2147483648,\"sessionId\":\"x\",\"type\":\"exit\"}")"},
      // Only the quotation mark, the backslash and control characters are
      // escaped, at both levels; "/", U+007F and "é" stay as they are.
      {0, "a\"b\\c\n/\x7f\xc3\xa9",
       "\"{\\\"exitCode\\\":0,\\\"sessionId\\\":\\\"a\\\\\\\"b\\\\\\\\c\\\\n/\x7f\xc3\xa9\\\",\\\"type\\\":\\\"exit\\\"}\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string message = pty_exit_message(c.code, c.id);
    EXPECT_EQ(message, c.expected);
    // The page parses the string, then its content.
    const Json inner = parse_json(parse_json(message)->get<std::string>()).value();
    EXPECT_EQ(inner["sessionId"], c.id);
    EXPECT_EQ(inner["exitCode"], c.code);
  }
}

// An empty command yields no arguments at all, not even the switch, so the shell starts without a
// command to run. Any other text follows the switch as one unsplit argument, leaving quotes and &&
// for the shell to interpret.
TEST(PtyDecode, ShellCommandUsesTheResolvedSwitch) {
  const CommandShell bash{"/usr/local/cmd/bash", "-c"};
  PtyCommand interactive = pty_shell_command(bash, "");
  EXPECT_EQ(interactive.program, "/usr/local/cmd/bash");
  EXPECT_TRUE(interactive.args.empty());
  // A path holding "cmd" changes nothing: the switch comes from the resolution.
  PtyCommand one = pty_shell_command(bash, "echo 'a b' && exit 3");
  EXPECT_EQ(one.args, (std::vector<std::string>{"-c", "echo 'a b' && exit 3"}));
}

// An overridden name loses its base entry and is appended after the remaining ones: A=1, B=2 with
// A set to "x=y" gives B=2, A=x=y. TERM=xterm-256color is added last only if neither side sets
// TERM. Names are case-sensitive, so "path" leaves PATH alone, and a base entry without "=" is
// dropped.
TEST(PtyDecode, EnvironmentIsOursWithTheRequestLaidOver) {
  struct Case {
    std::vector<std::string> base;
    std::vector<std::pair<std::string, std::string>> overrides;
    std::vector<std::string> expected;
  } cases[] = {
      {{"A=1", "TERM=vt100"}, {}, {"A=1", "TERM=vt100"}},
      {{"A=1"}, {}, {"A=1", "TERM=xterm-256color"}},
      {{"A=1", "B=2"}, {{"A", "x=y"}}, {"B=2", "A=x=y", "TERM=xterm-256color"}},
      {{"PATH=/bin"}, {{"TERM", "dumb"}, {"path", "/x"}}, {"PATH=/bin", "TERM=dumb", "path=/x"}},
      {{"TERM=vt100"}, {{"TERM", ""}}, {"TERM="}},  // set, though empty
      {{"NOEQUALS", "A="}, {}, {"A=", "TERM=xterm-256color"}},
  };
  for (const Case& c : cases) {
    // Compares whole vectors, so the order of the entries is part of what is checked.
    EXPECT_EQ(pty_environment(c.base, c.overrides), c.expected);
  }
}

}  // namespace
}  // namespace vaxo
