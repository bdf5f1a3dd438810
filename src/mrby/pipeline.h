#pragma once
// The threads of a verification. A reader cuts the file into records, a
// hasher digests them in file order, a few workers decompress and checksum
// them, the calling thread checks them in file order (verify.cpp), and a
// writer thread writes what passed, in the same order, while the checks go
// on. Only the file's SHA-256 then limits the speed.

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"
#include "base/io.h"
#include "mrby/format.h"
#include "mrby/stream.h"

namespace bm::mrby {

// One record on its way through the pipeline. The reader fills it, the
// hasher and a worker read it, the checker consumes it and may hand its
// contents to the writer thread; then it is reused for a later record. Its
// bytes lie in the pipeline's ring, so that a small record holds little.
struct RecordInFlight {
  // From the reader.
  uint64_t seq = 0;
  int64_t pos = 0;  // of the record header
  uint8_t type = 0;
  uint32_t raw = 0, stored = 0, crc = 0;
  int64_t offset = 0;
  std::array<uint8_t, kRecordHeaderSize> head{};  // the header as first read
  const uint8_t* data = nullptr;                  // record header and payload, in the ring
  size_t len = 0;
  size_t charge = 0;  // ring bytes held, any skipped end of the ring included
  Error read_err;     // the reader stopped here
  // End record only: what follows it.
  std::array<uint8_t, kChecksumSize> checksum{};
  bool have_checksum = false, extra = false;
  int64_t count_after = 0;

  // From a worker.
  std::unique_ptr<uint8_t[]> out;  // decompressed contents, with a writer
  Error decode_err;
  size_t decoded = 0;  // the whole output's length, which may exceed what out holds
  uint32_t actual_crc = 0;

  // From the checker: what the writer thread writes at offset.
  std::span<const uint8_t> contents;

  // Free again once it has been hashed, consumed and written.
  bool filled = false, worked = false, hashed = false, consumed = false, written = true;
  bool Free() const { return !filled || (hashed && consumed && written); }

  std::span<const uint8_t> Bytes() const { return {data, len}; }
  std::span<const uint8_t> Payload() const { return Bytes().subspan(kRecordHeaderSize); }
  int64_t End() const { return pos + static_cast<int64_t>(len); }
};

class Pipeline {
 public:
  // Starts the threads; writer (when given) receives what Write queues.
  Pipeline(Source& in, crypto::Sha256& sha, io::WriterAt* writer);
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // The next record in file order, once worked; stays valid until the next call.
  const RecordInFlight& Next();
  // Waits until the hasher has seen every byte up to the end of r.
  void WaitHashed(const RecordInFlight& r);
  // Queues the contents of the record last returned by Next() to be written
  // at its disk offset, after those queued before; the record waits for it.
  void Write(std::span<const uint8_t> contents);
  // Whether a write has failed, without waiting.
  bool WriteFailed();
  // Waits until every queued write is done; the first failure, if any.
  Error WaitWritten();

 private:
  void Stop();
  void ReadLoop();
  // Fills r with the next record; false when nothing follows it.
  bool ReadRecord(RecordInFlight& r);
  // Room in the ring for n bytes, once the records before have let go of
  // enough of it; nullptr once stopped.
  uint8_t* Take(RecordInFlight& r, size_t n);
  // A buffer for the decompressed contents of r, once the records before
  // have let go of one when all are taken; false once stopped.
  bool TakeOut(RecordInFlight& r);
  // Gives back the ring bytes and buffers of the records that are done,
  // oldest first.
  void Release();
  void HashLoop();
  void WorkLoop();
  void WriteLoop();

  Source& in_;
  crypto::Sha256& sha_;
  io::WriterAt* const writer_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<RecordInFlight> records_;
  // Decompression buffers given back, and how many more may be made.
  std::vector<std::unique_ptr<uint8_t[]>> spare_outs_;
  unsigned outs_left_ = 0;
  // Records' bytes, taken in file order and given back in the same order:
  // used_ bytes end at head_.
  std::unique_ptr<uint8_t[]> ring_;
  size_t ring_size_ = 0, head_ = 0, used_ = 0;
  uint64_t released_ = 0;  // the oldest record still holding ring bytes
  uint64_t read_ = 0;      // records filled so far
  std::deque<RecordInFlight*> work_;
  std::deque<RecordInFlight*> writes_;
  Error write_err_;
  bool stop_ = false;
  uint64_t next_ = 0;
  RecordInFlight* current_ = nullptr;
  std::vector<std::thread> threads_;
};

}  // namespace bm::mrby
