// When the socket takes a reply as complete, on a scripted peer with a clock of its
// own (the Wine tests meet real peers; this one makes the timing exact): the final
// line ends a reply, the quiet second only helps a peer that never ends its line, the
// time-out bounds a trickle, the size bound a flood, a datagram is whole.
#include <gtest/gtest.h>

#include <memory>

#include "ExceptionLog/send/mail/ClientSocket.h"
#include "tests/send/mail/scripted_peer.h"

namespace {

using cvtest::TScriptedPacket;

TEST(ReplyReader, WhenAReplyIsComplete) {
  std::vector<TScriptedPacket> trickle = {{"220-", 0}};
  for (int i = 0; i < 400; ++i) trickle.push_back({"x", 20});
  const std::string flood(70000, 'y');
  struct Case {
    const char* what;
    std::vector<TScriptedPacket> packets;
    bool stream;
    bool closes;
    std::string reply;  // what ReadReply returns
    std::string error;  // or the start of what it raises
    std::uint64_t minMs, maxMs;
  } cases[] = {
      {"final line at once", {{"220 ready\r\n", 0}}, true, false, "220 ready\r\n", "", 0, 2},
      {"greeting in two packets", {{"220-a\r\n", 0}, {"220 b\r\n", 500}}, true, false, "220-a\r\n220 b\r\n", "", 500,
       505},
      {"line never ended: the quiet second", {{"220 hello", 0}}, true, false, "220 hello", "", 1000, 1005},
      {"continuation, then nothing", {{"250-a\r\n", 0}}, true, false, "250-a\r\n", "", 1000, 1005},
      {"silent peer", {}, true, false, "", "Socket timeout.", 5000, 5002},
      {"endless trickle", trickle, true, false, "", "Socket timeout.", 5000, 5025},
      {"flood without a line end", {{flood, 0}}, true, false, "", "Socket reply too long.", 0, 2},
      {"peer closes", {}, true, true, "", "Connection closed by the server.", 0, 2},
      {"datagram", {{"first", 0}, {"second", 0}}, false, false, "first", "", 0, 2},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto peer = std::make_unique<cvtest::TScriptedPeer>(c.packets, c.closes);
    cvtest::TScriptedPeer* clock = peer.get();
    cv::TCorvaneClientSocket socket("peer", 25, c.stream, 5000, std::move(peer));
    socket.Connect();
    const std::uint64_t start = clock->NowMs();
    std::string reply, error;
    try {
      reply = socket.ReadReply();
    } catch (const cv::ECorvaneSocketError& e) {
      error = e.what();
    }
    const std::uint64_t ms = clock->NowMs() - start;
    EXPECT_EQ(reply, c.reply);
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << error.substr(0, 200);
    EXPECT_GE(ms, c.minMs);
    EXPECT_LE(ms, c.maxMs);
  }
}

TEST(ReplyReader, CommandsAndTheirCodes) {
  // A short dialogue: each reply is matched against the codes its command accepts;
  // the first refusal raises with the transcript, password line masked.
  std::vector<TScriptedPacket> packets = {{"220 hi\r\n", 0}, {"250-x\r\n250 ok\r\n", 1}, {"334 VXNlcg==\r\n", 1},
                                         {"535 no\r\n", 1}};
  cv::TCorvaneClientSMTP smtp("peer", 25, true, 5000, std::make_unique<cvtest::TScriptedPeer>(packets));
  smtp.Connect();
  EXPECT_TRUE(smtp.SendCommand("EHLO me", {250}));
  EXPECT_TRUE(smtp.SendCommand("AUTH LOGIN\r\n", {334}));
  EXPECT_FALSE(smtp.SendCommand("", {250}));  // nothing sent, nothing raised
  try {
    smtp.SendCommand("c2VjcmV0", {235}, "********");
    ADD_FAILURE() << "a 535 must raise";
  } catch (const cv::ECorvaneSocketError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Connected to 127.0.0.1 port 25\r\n220 hi\r\nEHLO me\r\n250-x\r\n250 ok\r\nAUTH LOGIN\r\n334 VXNlcg==\r\n"
              "********\r\n535 no\r\n");
  }
}

}  // namespace
