// The pty layer on its own: a writer that finds no room waits only until its
// stop descriptor fires.

#include <gtest/gtest.h>
#include <sys/eventfd.h>

#include <string>

#include "platform/terminals/pty.hpp"
#include "support/unique_fd.hpp"

namespace vaxo {
namespace {

TEST(PtyLayer, WriterWaitingForRoomGivesUpAtTheStop) {
  Result<PtyPair> pty = open_pty(PtySize{24, 80});
  ASSERT_TRUE(pty.ok()) << pty.error();
  Result<PtyWriter> writer = pty->master.take_writer();
  ASSERT_TRUE(writer.ok());
  EXPECT_FALSE(pty->master.take_writer().ok());  // one writer per terminal

  UniqueFd stop(::eventfd(0, EFD_CLOEXEC));
  ASSERT_TRUE(stop.valid());
  // Nobody reads the slave: small input fits, a large one would wait forever.
  EXPECT_TRUE(writer->write_all("fits", stop.get()).ok());
  eventfd_write(stop.get(), 1);
  Status full = writer->write_all(std::string(1 << 20, 'x'), stop.get());
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error(), kPtyWriteStopped);
}

TEST(PtyLayer, ReaderEndsWhenTheMasterCloses) {
  Result<PtyPair> pty = open_pty(PtySize{24, 80});
  ASSERT_TRUE(pty.ok()) << pty.error();
  Result<PtyReader> reader = pty->master.clone_reader();
  ASSERT_TRUE(reader.ok());
  // The slave stays open (as a background process would hold it), yet once
  // the master is gone the reader reports the end instead of waiting.
  { PtyMaster closed = std::move(pty->master); }
  char buffer[64];
  EXPECT_EQ(reader->read(buffer, sizeof buffer, -1).kind, PtyRead::Kind::End);
}

}  // namespace
}  // namespace vaxo
