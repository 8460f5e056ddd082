// The receive side of a framed-stream decoder (Shadowsocks chunks, VMess
// chunks, Mux.Cool frames): bytes come in at the back, whole frames are taken
// off the front, and plaintext opened in place that the caller has not taken
// yet (the held part, just before the front) stays until it is taken.
//
// It starts small, so that a connection that hears little (a short reply,
// then silence) holds little, and moves to its full size once a receive fills
// it or the frame being read cannot fit; it brings what it keeps to the front
// whenever less than a frame's room is left behind it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace lumarin::proto {

class ReceiveBuffer {
 public:
  // maxFrame: the largest frame on the wire, which must fit behind what is
  // kept; full must exceed initial and hold a frame with room to spare.
  ReceiveBuffer(size_t initial, size_t full, size_t maxFrame) : initial_(initial), full_(full), maxFrame_(maxFrame) {}

  // Free space for the next receive; `need`, when known, is how many bytes
  // the frame being read needs from the front. commit(n) after filling n
  // bytes of it.
  std::span<uint8_t> space(size_t need = 0);
  void commit(size_t n);
  // space() and commit() until bytes are all in or the space runs out;
  // returns how many were taken.
  size_t feed(std::span<const uint8_t> bytes, size_t need = 0);

  uint8_t* front() { return buf_.get() + rpos_; }
  size_t available() const { return wpos_ - rpos_; }
  void consume(size_t n) { rpos_ += n; }

  // Marks len bytes at `at` (inside the buffer, before the front) as held.
  void hold(const uint8_t* at, size_t len);
  size_t held() const { return heldLen_; }
  // Moves up to out.size() held bytes into out; returns how many.
  size_t takeHeld(std::span<uint8_t> out);

  size_t capacity() const { return cap_; }
  // Frees the small buffer when it keeps nothing, for a reader about to wait
  // for its connection to become readable; whether no buffer is held now
  // (a full one stays: a connection that needed it is likely to again).
  bool releaseIfIdle();

 private:
  const size_t initial_, full_, maxFrame_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t cap_ = 0, rpos_ = 0, wpos_ = 0;
  size_t heldOff_ = 0, heldLen_ = 0;
  size_t offered_ = 0;      // the size of the last space() handed out
  bool filledUp_ = false;  // the last commit took all of it
};

}  // namespace lumarin::proto
