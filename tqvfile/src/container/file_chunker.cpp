/*
 * Reads and writes a chunk file: a fixed header, aligned chunks, and a chunk map whose trailer, at
 * the file's end, gives the map's position. Opening an existing file checks the header and loads
 * the map, through a memory mapping if one could be made for a reader; lookups then go from name
 * to position to a view of the payload. Writers append chunks and record them in the map, which
 * finalize() writes last; rollback() undoes the additions. Frames and pyramid levels are chunks
 * too, laid out as the attributes say. A process-wide SIGBUS handler lets mapped reads survive a
 * file that shrinks.
 */
#include "tqvfile/file_chunker.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>

#include "internal/byte_reader.h"
#include "internal/zlib_stream.h"
#include "tqvfile/attributes.h"
#include "tqvfile/errors.h"
#include "tqvfile/log.h"

namespace tqv {

using detail::ByteReader;
using detail::putLE;

namespace {

// Rounds up to a multiple of the alignment. With an alignment of A, 0 stays 0, 1 gives A, A stays
// A and A + 1 gives 2A.
uint64_t alignUp(uint64_t v) { return (v + TQV_CHUNK_ALIGNMENT - 1) / TQV_CHUNK_ALIGNMENT * TQV_CHUNK_ALIGNMENT; }

std::string hex8(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", v);
  return buf;
}

// Cuts at the first zero byte, so that zero-padded fields can be logged as text. A field without
// one is returned whole.
std::string_view trimZeros(std::string_view s) {
  auto n = s.find('\0');
  return n == std::string_view::npos ? s : s.substr(0, n);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

size_t ChunkMap::hashOf(std::string_view name) { return std::hash<std::string_view>{}(name); }

// Finds the slot that holds the name, or else the empty slot where it would go, so lookups and
// inserts share one probe. The table must not be empty and its size must be a power of two, or the
// mask would not wrap the index correctly.
size_t ChunkMap::slotOf(std::string_view name, size_t hash) const {
  const size_t mask = slots_.size() - 1;
  // The index comes from the low bits of the hash and the tag from the high ones, so names that
  // collide on a slot mostly differ in tag and need no string comparison.
  const auto tag = static_cast<uint32_t>(hash >> 32);
  // The table is never more than half full: the probe ends at an empty slot.
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.entry == 0 || (s.tag == tag && entries_[s.entry - 1].name == name)) return i;
  }
}

// The pointer goes into entries_, so a later set() of a new name or an assignListed() may leave it
// dangling.
const ChunkMap::Entry* ChunkMap::find(std::string_view name) const {
  if (slots_.empty()) return nullptr;
  const Slot& s = slots_[slotOf(name, hashOf(name))];
  return s.entry == 0 ? nullptr : &entries_[s.entry - 1];
}

// Rebuilds the table from entries_ with the smallest power of two, from 16 up, that is at least
// twice the names. For 17 names the count goes 16, 32, 64, as half of 32 is still too few.
void ChunkMap::rehash(size_t names) {
  size_t count = 16;
  while (count / 2 < names) count *= 2;
  slots_.assign(count, Slot{});
  const size_t mask = count - 1;
  for (size_t e = 0; e < entries_.size(); ++e) {
    const size_t hash = hashOf(entries_[e].name);
    size_t i = hash & mask;
    while (slots_[i].entry != 0) i = (i + 1) & mask;
    // Entries are numbered from 1, since 0 marks an empty slot. No names are compared here,
    // because those in entries_ are already distinct.
    slots_[i] = {static_cast<uint32_t>(hash >> 32), static_cast<uint32_t>(e + 1)};
  }
}

// Updates a known name in place, keeping its rank in the iteration order, and appends a new one.
void ChunkMap::set(std::string_view name, uint64_t position, int64_t size) {
  const size_t hash = hashOf(name);
  if (!slots_.empty()) {
    const Slot& s = slots_[slotOf(name, hash)];
    if (s.entry != 0) {
      entries_[s.entry - 1].position = position;
      entries_[s.entry - 1].size = size;
      return;
    }
  }
  // Slots number entries in 32 bits, 0 meaning none.
  if (entries_.size() >= std::numeric_limits<uint32_t>::max() - 1)
    throw RuntimeError("chunk map of more than " + std::to_string(entries_.size()) + " names");
  // Keeps the table at most half full, which is what ends the probe in slotOf. The ninth name in
  // 16 slots asks for room for 18 and gets 64 slots, so growth is rare.
  if (entries_.size() + 1 > slots_.size() / 2) rehash(2 * (entries_.size() + 1));
  // The entry only views its name, so the map keeps its own copy. setNames_ has to leave its
  // strings where they are as it grows, or earlier views would dangle.
  const std::string& kept = setNames_.emplace_back(name);
  entries_.push_back({std::string_view(kept), position, size});
  // The slot is looked up afresh, because the rehash above may have replaced the table. After the
  // push_back the size is the new entry's number counted from 1.
  slots_[slotOf(name, hash)] = {static_cast<uint32_t>(hash >> 32), static_cast<uint32_t>(entries_.size())};
}

// Replaces the whole map in one go. Of entries with the same name the one furthest into the file
// wins, and at equal positions the one listed last. The given names need to stay valid only during
// the call.
void ChunkMap::assignListed(std::vector<Entry> listed) {
  if (listed.size() >= std::numeric_limits<uint32_t>::max() - 1)
    throw RuntimeError("chunk map of more than " + std::to_string(listed.size()) + " names");
  // The names, copied one after the other in the order listed, so that within the copy a name
  // listed later lies further on.
  size_t bytes = 0;
  for (const Entry& e : listed) bytes += e.name.size();
  // One block for all names saves an allocation per name. The views in the list are redirected
  // into it below.
  std::unique_ptr<char[]> names(new char[bytes == 0 ? 1 : bytes]);
  size_t at = 0;
  for (Entry& e : listed) {
    if (!e.name.empty()) std::memcpy(names.get() + at, e.name.data(), e.name.size());
    e.name = std::string_view(names.get() + at, e.name.size());
    at += e.name.size();
  }
  const auto inFileOrder = [](const Entry& a, const Entry& b) {
    // Comparing the addresses of the copied names breaks ties by listing order, which std::sort
    // would not keep by itself.
    return a.position != b.position ? a.position < b.position : a.name.data() < b.name.data();
  };
  if (!std::is_sorted(listed.begin(), listed.end(), inFileOrder)) std::sort(listed.begin(), listed.end(), inFileOrder);

  entries_.clear();
  // entries_ has to be empty at this point, or rehash would enter the old names into the new
  // table.
  rehash(listed.size());  // an empty table for them all
  entries_ = std::move(listed);
  listedNames_ = std::move(names);
  setNames_.clear();
  // Entries kept so far are moved to the front; a name seen again updates its first entry.
  size_t kept = 0;
  for (size_t i = 0; i < entries_.size(); ++i) {
    const Entry e = entries_[i];
    const size_t hash = hashOf(e.name);
    Slot& s = slots_[slotOf(e.name, hash)];
    if (s.entry != 0) {
      entries_[s.entry - 1].position = e.position;
      entries_[s.entry - 1].size = e.size;
      continue;
    }
    // kept is never greater than i, so this overwrites no entry still to be read. For A at 1, B at
    // 5 and A at 9 the result is A at 9, then B at 5, with kept at 2.
    entries_[kept] = e;
    s = {static_cast<uint32_t>(hash >> 32), static_cast<uint32_t>(++kept)};
  }
  entries_.resize(kept);
}

namespace {

// The mappings the SIGBUS handler knows: a fixed table of lock-free slots, so the handler reads
// it without locks or allocation. begin == 0: a free slot.
struct MappingSlot {
  // The mapping covers the addresses from begin up to, but not including, end.
  std::atomic<uintptr_t> begin{0};
  std::atomic<uintptr_t> end{0};
  // Set by the handler once part of the mapping has been replaced by zeros; cleared when the slot
  // is claimed again.
  std::atomic<bool> lost{false};
};
constexpr int kMappingSlots = 1024;
MappingSlot gMappings[kMappingSlots];
struct sigaction gPreviousSigbus {};

// Runs on the thread whose read faulted. It looks for the mapping that holds the address, puts
// zero pages over the rest of it and returns, which makes the processor repeat the read. Other
// faults are passed on.
void onSigbus(int sig, siginfo_t* info, void* context) {
  const auto at = reinterpret_cast<uintptr_t>(info->si_addr);
  for (MappingSlot& s : gMappings) {
    const uintptr_t begin = s.begin.load(std::memory_order_acquire);
    const uintptr_t end = s.end.load(std::memory_order_acquire);
    if (begin == 0 || at < begin || at >= end) continue;
    // The file ends before this page: from here on the mapping reads zeros. The faulting read
    // is then repeated and succeeds; its caller asks lost() afterwards.
    const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    // Rounds down to the start of the page: with pages of 4096 bytes a fault at 0x5123 replaces
    // from 0x5000 on. The pages before it still show the file.
    const uintptr_t from = at & ~(page - 1);
    // Marked before the zeros go in, so no read can return them while lost() still says false.
    s.lost.store(true, std::memory_order_release);
    // MAP_FIXED replaces the pages where they are, so pointers already handed out stay valid.
    // Going on to the end of the mapping spares a fault for each later page.
    if (::mmap(reinterpret_cast<void*>(from), end - from, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) !=
        MAP_FAILED)
      return;
    break;
  }
  // Not ours (or not mendable): whatever handled SIGBUS before does, else the default ends us.
  if (gPreviousSigbus.sa_flags & SA_SIGINFO) {
    // The flags tell which of the two handler fields of the saved action is in use.
    if (gPreviousSigbus.sa_sigaction) return gPreviousSigbus.sa_sigaction(sig, info, context);
  } else if (gPreviousSigbus.sa_handler != SIG_DFL && gPreviousSigbus.sa_handler != SIG_IGN) {
    return gPreviousSigbus.sa_handler(sig);
  }
  ::signal(SIGBUS, SIG_DFL);
  ::raise(SIGBUS);
}

// The handler belongs to the whole process, so it is installed once, with the first mapping.
// Installing it again would save onSigbus as its own predecessor, and an unknown fault would then
// recurse.
void installSigbusHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_sigaction = onSigbus;
    // SA_SIGINFO supplies the faulting address. SA_NODEFER leaves SIGBUS unblocked inside the
    // handler, so the raise at its end takes effect at once.
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGBUS, &sa, &gPreviousSigbus);
  });
}

// Enters a mapping in the table and returns its slot, or -1 if all of them are taken.
int listMapping(void* addr, size_t size) {
  installSigbusHandler();
  for (int i = 0; i < kMappingSlots; ++i) {
    uintptr_t expected = 0;
    // A slot is claimed by its begin, then given its end (a free slot's end is 0, so until then
    // it matches no address).
    if (gMappings[i].begin.load(std::memory_order_relaxed) != 0) continue;
    // The exchange lets just one of several threads have the slot; the others move on to the next
    // one.
    if (!gMappings[i].begin.compare_exchange_strong(expected, reinterpret_cast<uintptr_t>(addr),
                                                    std::memory_order_acq_rel))
      continue;
    // Cleared while end is still 0: the handler cannot match the slot yet, so this removes the
    // previous mapping's mark and cannot wipe out a new one.
    gMappings[i].lost.store(false, std::memory_order_relaxed);
    gMappings[i].end.store(reinterpret_cast<uintptr_t>(addr) + size, std::memory_order_release);
    return i;
  }
  return -1;
}

}  // namespace

// Throws OSError if the file is empty, cannot be mapped or finds no free slot. The chunker's
// constructor catches this and reads through the file handle instead.
std::shared_ptr<FileMapping> FileMapping::map(int fd, uint64_t size) {
  // mmap refuses a length of zero.
  if (size == 0) throw OSError("cannot mmap an empty file");
  void* a = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
  if (a == MAP_FAILED) throw OSError(std::strerror(errno));
  const int slot = listMapping(a, static_cast<size_t>(size));
  if (slot < 0) {
    // Without a slot a shrinking file could not be survived: read through the handle instead.
    ::munmap(a, static_cast<size_t>(size));
    throw OSError("too many files mapped at once");
  }
  return std::shared_ptr<FileMapping>(new FileMapping(a, static_cast<size_t>(size), slot));
}

// Once true it stays true for this mapping, since the flag is cleared only when the slot is
// claimed anew.
bool FileMapping::lost() const { return slot_ >= 0 && gMappings[slot_].lost.load(std::memory_order_acquire); }

FileMapping::~FileMapping() {
  if (slot_ >= 0) {
    // The end goes first, so that the slot matches no address by the time begin frees it for
    // others. Both come before munmap: the system may reuse the addresses afterwards, and the
    // handler must not take them for this file.
    gMappings[slot_].end.store(0, std::memory_order_release);
    gMappings[slot_].begin.store(0, std::memory_order_release);
  }
  ::munmap(addr_, size_);
}

// ---------------------------------------------------------------------------------------------

OrvBinaryIOChunker::OrvBinaryIOChunker(std::shared_ptr<FileHandle> fh, Options options)
    : BaseChunker(options), _fh(std::move(fh)), _filename(std::move(options.filename)) {
  const std::string& m = _fh->mode();
  // Any mode string not listed here counts as writing, which puts a new header at the start of the
  // file.
  mode_ = (m == "rb" || m == "r") ? Mode::Read : (m == "rb+" || m == "r+b") ? Mode::Append : Mode::Write;
  // Indexed by the value of Mode, so the texts have to follow the order of the enumeration.
  static const char* const kModeText[] = {"READING.", "APPENDING.", "WRITING."};
  logDebug("Opening " + _filename.value_or(_fh->path()) + " Chunker for " + kModeText[static_cast<int>(mode_)]);

  if (mode_ == Mode::Write) {
    _version = {3, 0};
    write_file_header(_version);
    return;
  }
  if (mode_ == Mode::Read && !options.nommap) {
    try {
      struct stat st {};
      // Taken before the mapping is made, so a change to the file in between shows up as a
      // differing time in check_unchanged().
      if (::fstat(_fh->fileno(), &st) == 0) _mappedMtime = {st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
      // If this throws, _mmap stays empty and the methods below read through the handle. Opening
      // still succeeds.
      _mmap = FileMapping::map(_fh->fileno(), _fh->size());
    } catch (const std::exception& e) {
      std::printf("Debug: could not mmap file %s\n", e.what());
      std::fflush(stdout);
    }
  }
  auto version = read_file_header();
  if (!version) throw RuntimeError("Not a valid TQV file format");
  // Set before the map is read, because the errors raised there name the version.
  _version = *version;
  _read_chunkmap();
}

std::unique_ptr<OrvBinaryIOChunker> OrvBinaryIOChunker::open(const std::string& path, const std::string& mode,
                                                             Options options) {
  if (!options.filename) options.filename = path;
  return std::make_unique<OrvBinaryIOChunker>(FileHandle::open(path, mode), std::move(options));
}

// No chunk map is written here: finalize() has to come first if chunks written are to be listed in
// the file.
OrvBinaryIOChunker::~OrvBinaryIOChunker() = default;

std::optional<std::string> OrvBinaryIOChunker::filename() const {
  if (!_filename) return std::nullopt;
  std::error_code ec;
  auto abs = std::filesystem::absolute(*_filename, ec);
  // If the path cannot be made absolute, it is returned as it was given.
  return ec ? *_filename : abs.string();
}

// Throws if the mapped file was cut short or its size or modification time differs from when it
// was opened. It speaks only for reads made before the call, and does nothing without a mapping.
void OrvBinaryIOChunker::check_unchanged() const {
  if (!_mmap) return;
  bool changed = _mmap->lost();
  struct stat st {};
  if (!changed && ::fstat(_fh->fileno(), &st) == 0)
    changed = static_cast<uint64_t>(st.st_size) != _mmap->bytes().size() ||
              std::pair<int64_t, int64_t>{st.st_mtim.tv_sec, st.st_mtim.tv_nsec} != _mappedMtime;
  if (changed) throw FileChangedError(filename().value_or(_fh->path()));
}

// With a mapping this is the size at opening, even if the file has changed since, so that bounds
// checks agree with the bytes mapped.
uint64_t OrvBinaryIOChunker::filesize() const { return _mmap ? _mmap->bytes().size() : _fh->size(); }

// Asks about the path, not the open handle, so a file since put in its place is the one reported.
// Without a filename the current time stands in.
std::chrono::system_clock::time_point OrvBinaryIOChunker::filelastmodified() const {
  if (!_filename) return std::chrono::system_clock::now();
  struct stat st {};
  if (::stat(_filename->c_str(), &st) != 0) throw OSError(*_filename + ": Cannot stat: " + std::strerror(errno));
  return std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                               std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

std::vector<std::string> OrvBinaryIOChunker::chunk_names() const {
  std::vector<std::string> out;
  out.reserve(_chunkmap.size());
  for (const auto& e : _chunkmap) out.push_back(e.name);
  return out;
}

// All reads of the file come through here. With a mapping the view points into it and shares its
// ownership, so it outlives closeAll(); otherwise it owns a copy of the bytes.
ByteView OrvBinaryIOChunker::_read_struct_at(uint64_t position, uint64_t n) const {
  if (_mmap) {
    auto all = _mmap->bytes();
    // Subtracting instead of adding avoids overflow with positions taken from the file. With 100
    // bytes, position 90 and n of 20, the 10 left are too few.
    if (position > all.size() || all.size() - position < n)
      throw CorruptFileError(position, "need " + std::to_string(n) + " bytes past the end of the file");
    return {_mmap, all.subspan(static_cast<size_t>(position), static_cast<size_t>(n))};
  }
  uint64_t sz = _fh->size();
  if (position > sz || sz - position < n)
    throw CorruptFileError(position, "need " + std::to_string(n) + " bytes past the end of the file");
  std::string s = _fh->readAt(position, n);
  if (s.size() != n) throw CorruptFileError(position, "short read");
  return ByteView::fromString(std::move(s));
}

// Returns a chunk's payload, given the position of its header. The stored name is skipped, not
// compared.
ByteView OrvBinaryIOChunker::_get_chunk_buffer_and_offset(uint64_t position) const {
  ByteView head = _read_struct_at(position, TQV_CHUNK_HEADER_SIZE);
  ByteReader r(head.bytes, position);
  auto magic = r.le<uint32_t>();
  auto nameLength = r.le<uint32_t>();
  auto dataLength = r.le<uint64_t>();
  if (magic != TQV_CHUNK_MAGIC) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%x", magic);
    throw RuntimeError("Invalid tqv chunk header '" + std::string(buf) + "' at pos " + std::to_string(position));
  }
  // The name length includes the zero padding that _write_chunk puts after the name, so this lands
  // on the first payload byte.
  uint64_t start = position + TQV_CHUNK_HEADER_SIZE + nameLength;
  // A sum that wrapped around 64 bits comes out below position.
  if (start < position) throw CorruptFileError(position, "chunk header points past the end of the file");
  uint64_t total = filesize();
  if (start > total || total - start < dataLength)
    throw CorruptFileError(position, "chunk of " + std::to_string(dataLength) + " bytes runs past the end of the file");
  return _read_struct_at(start, dataLength);
}

// Returns nothing for a file of another kind and 1.0 for a JPEG 2000 signature. A header that
// matches but has no digits for its version throws.
std::optional<FileVersion> OrvBinaryIOChunker::read_file_header() const {
  ByteView h;
  try {
    h = _read_struct_at(0, TQV_FILE_HEADER_SIZE);
  } catch (const CorruptFileError&) {
    // Shorter than a header: a JPEG 2000 signature still tells the old format.
    if (filesize() >= 4) {
      ByteView first = _read_struct_at(0, 4);
      ByteReader r(first.bytes);
      if (r.le<uint32_t>() == JP2_MAGIC) return FileVersion{1, 0};
    }
    return std::nullopt;
  }
  ByteReader r(h.bytes);
  auto magic = r.le<uint32_t>();
  auto nameLength = r.le<uint32_t>();
  auto dataLength = r.le<uint64_t>();
  auto name = r.take(32);
  auto data = r.take(64);
  if (magic != TQV_CHUNK_MAGIC)
    return magic == JP2_MAGIC ? std::optional<FileVersion>(FileVersion{1, 0}) : std::nullopt;
  std::string_view nameText(reinterpret_cast<const char*>(name.data()), name.size());
  // The two lengths and the signature have to match what write_file_header() stores.
  if (nameLength != 32 || dataLength != 64 || nameText != TQV_FILE_SIGNATURE) return std::nullopt;
  auto digit = [](uint8_t c) {
    if (c < '0' || c > '9') throw RuntimeError("Not a valid TQV file format: version is not a digit");
    return c - '0';
  };
  logDebug("HEADER read: magic=" + hex8(magic) + ", name=" + std::string(nameText) +
           ", data=" + std::string(trimZeros(std::string_view(reinterpret_cast<const char*>(data.data()), 64))));
  // The data reads like "Ver3.0": index 3 holds the major digit, 4 the dot and 5 the minor one,
  // giving {3, 0}. The layout has room for one digit each.
  return FileVersion{digit(data[3]), digit(data[5])};
}

// Starts from the end of the file: the trailer holds a signature and the position of the map
// chunk, whose payload lists each name with its position and size.
void OrvBinaryIOChunker::_read_chunkmap() {
  uint64_t total = filesize();
  if (total < TQV_TRAILER_SIZE) throw UnsupportedChunkmapError(_version, "");
  ByteView trailer = _read_struct_at(total - TQV_TRAILER_SIZE, TQV_TRAILER_SIZE);
  ByteReader tr(trailer.bytes, total - TQV_TRAILER_SIZE);
  auto sig = tr.take(32);
  std::string sigText(reinterpret_cast<const char*>(sig.data()), sig.size());
  if (sigText != TQV_CHUNKMAP_SIGNATURE) throw UnsupportedChunkmapError(_version, sigText);
  uint64_t mapPos = tr.le<uint64_t>();
  // rollback() tells by this value whether the file had a map when it was opened; 0 means it had
  // none.
  _original_chunkmap_offset = mapPos;
  ByteView payload = _get_chunk_buffer_and_offset(mapPos);
  const std::string_view p = payload.str();
  // Only an appending chunker writes the map back, when it rolls back.
  if (mode_ == Mode::Append) _original_chunkmap_chunk = std::string(p);

  // The entries as listed, their names viewing the payload; the map copies them all at once.
  // Counting them first sizes the list once.
  size_t count = 0;
  // Steps just as the parsing loop below does, but checks nothing. A damaged list ends the count
  // early or makes it wrong, which only affects the reservation; errors are left to the second
  // loop.
  for (size_t at = 0;;) {
    const size_t bang = p.find('!', at);
    if (bang == std::string_view::npos || p.compare(at, bang + 1 - at, TQV_CHUNKMAP_SIGNATURE) == 0) break;
    ++count;
    // The tail is the position and the size, 8 bytes each in the loop below. Jumping over them
    // matters, as a byte in them may happen to equal '!'.
    at = bang + 1 + TQV_MAP_ENTRY_TAIL_SIZE;
    if (at >= p.size()) break;
  }
  std::vector<ChunkMap::Entry> listed;
  listed.reserve(count);
  ByteReader r(payload.bytes, mapPos);
  for (;;) {
    const size_t bang = p.find('!', r.pos());
    if (bang == std::string_view::npos)
      throw CorruptFileError(r.offset(), "chunk map ends before its terminating signature");
    // The '!' ends the name and is part of it. A name with another '!' inside would be split
    // there.
    const std::string_view name = p.substr(r.pos(), bang + 1 - r.pos());
    r.seek(bang + 1);
    if (name == TQV_CHUNKMAP_SIGNATURE) break;
    const auto pos = r.le<uint64_t>();
    const auto size = r.le<uint64_t>();
    // A size equal to the position marks an entry without a usable size, kept as -1.
    // _write_chunkmap() reverses this.
    listed.push_back({name, pos, size == pos ? -1 : static_cast<int64_t>(size)});
  }
  _chunkmap.assignListed(std::move(listed));
  logDebug("CHUNKMAP read: itemcount=" + std::to_string(_chunkmap.size()));

  if (mode_ == Mode::Append) {
    // New chunks go after the old map chunk, which stays in the file unreferenced.
    ByteView head = _read_struct_at(mapPos, TQV_CHUNK_HEADER_SIZE);
    ByteReader hr(head.bytes);
    // Skips the magic, which was checked when the payload was fetched.
    hr.skip(4);
    auto nameLength = hr.le<uint32_t>();
    auto dataLength = hr.le<uint64_t>();
    // _write_chunk() writes wherever the handle stands, so this decides where the first new chunk
    // goes. The old map stays intact for as long as the additions are not finalized.
    _fh->seek(static_cast<int64_t>(mapPos + TQV_CHUNK_HEADER_SIZE + nameLength + dataLength), 0);
  }
}

// For chunks that must exist: a missing name throws here, whereas chunk() returns nothing.
uint64_t OrvBinaryIOChunker::_chunk_pos(std::string_view name) const {
  const auto* e = _chunkmap.find(name);
  if (!e) throw NameNotInChunkmapError(std::string(name));
  return e->position;
}

std::optional<std::string> OrvBinaryIOChunker::chunk(std::string_view name, bool /*asbytes*/) const {
  // Data chunks such as frames have methods of their own, so their names are refused here and in
  // setChunk().
  if (isDataChunkName(name)) throw UnexpectedCallError("chunk", std::string(name));
  const auto* e = _chunkmap.find(name);
  if (!e) return std::nullopt;
  return _read_chunk(e->position);
}

// ---------------------------------------------------------------------------------------------
// Writing

void OrvBinaryIOChunker::checkWritable(const char* function) const {
  if (closed_) throw ValueError(std::string("I/O operation on closed chunker (") + function + ")");
  if (mode_ == Mode::Read) throw PermissionError(std::string("Cannot write to readonly chunker (") + function + ")");
}

void OrvBinaryIOChunker::write_file_header(FileVersion version) {
  std::string h;
  putLE(h, TQV_CHUNK_MAGIC);
  putLE(h, uint32_t{32});
  putLE(h, uint64_t{64});
  h += TQV_FILE_SIGNATURE;
  std::string data = "Ver" + std::to_string(version.first) + "." + std::to_string(version.second);
  data.resize(64, '\0');
  h += data;
  // Fills one alignment unit, so that the first chunk starts on a boundary.
  h.resize(TQV_CHUNK_ALIGNMENT, '\0');
  _fh->seek(0);
  _fh->write(h);
  logDebug("HEADER written: magic=" + hex8(TQV_CHUNK_MAGIC) + ", name=" + std::string(TQV_FILE_SIGNATURE) +
           ", data=" + std::string(trimZeros(data)));
}

// Writes one chunk at the handle's place; position is not sought but only returned for the map, so
// the caller has to pass the place where the handle stands. The two blocks form a single payload.
std::pair<uint64_t, uint64_t> OrvBinaryIOChunker::_write_chunk(uint64_t position, std::string_view name,
                                                               std::string_view first, std::string_view second) {
  const uint64_t n = name.size();
  const uint64_t l1 = first.size();
  const uint64_t l2 = second.size();
  uint64_t blank = 0;
  if (l1 > 0) {
    // Pads after the name so that the first block ends on a boundary if the chunk starts on one.
    // Given an alignment of 4096 and a reserve of 64, a name of 20 and a block of 8 make 16 + 20 +
    // 64 + 8 = 108; blank becomes 3988 + 64 = 4052, and 16 + 20 + 4052 + 8 = 4096.
    uint64_t a = alignUp(TQV_CHUNK_HEADER_SIZE + n + TQV_CHUNK_NAME_RESERVE + l1);
    blank = a - (TQV_CHUNK_HEADER_SIZE + n + TQV_CHUNK_NAME_RESERVE + l1) + TQV_CHUNK_NAME_RESERVE;
  }
  // The padding is counted in the name length, a 32-bit field, so both together have to fit.
  if (n + blank > UINT32_MAX) throw ValueError("chunk name too long");
  std::string head;
  head.reserve(TQV_CHUNK_HEADER_SIZE + n + blank);
  putLE(head, TQV_CHUNK_MAGIC);
  putLE(head, static_cast<uint32_t>(n + blank));
  putLE(head, l1 + l2);
  head += name;
  head.append(blank, '\0');
  _fh->write(head);
  if (l1 > 0) {
    _fh->write(first);
  } else {
    // With no first block, the zeros only bring the next write to a boundary; neither length
    // counts them.
    _fh->writeZeros(alignUp(TQV_CHUNK_HEADER_SIZE + n) - (TQV_CHUNK_HEADER_SIZE + n));
  }
  if (l2 > 0) {
    _fh->write(second);
    // This padding is not part of the data length either. It keeps the next chunk aligned.
    _fh->writeZeros(alignUp(l2) - l2);
  }
  return {position, l1 + l2};
}

// Setting a name again moves its entry to the new chunk; the old bytes stay in the file
// unreferenced. finalize() writes a map only if the flag is set.
void OrvBinaryIOChunker::_update_chunkmap(std::string_view name, std::pair<uint64_t, uint64_t> entry) {
  _chunkmap.set(name, entry.first, static_cast<int64_t>(entry.second));
  _chunkmap_is_dirty = true;
}

// Builds the payload of the map chunk: the entries, the closing signature with the position,
// zeros, and the same signature and position once more as the trailer.
std::string OrvBinaryIOChunker::_write_chunkmap(uint64_t position, const ChunkMap& map) {
  std::vector<const ChunkMap::Entry*> sorted;
  sorted.reserve(map.size());
  uint64_t e = 0;
  for (const auto& entry : map) {
    sorted.push_back(&entry);
    e += entry.name.size() + TQV_MAP_ENTRY_TAIL_SIZE;
  }
  // Descending by name. Reading does not depend on this order, since assignListed() sorts by
  // position.
  std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->name > b->name; });
  uint64_t m = TQV_TRAILER_SIZE + e;
  // The size of the whole chunk before padding: header, 32-byte name, entries with their closing
  // signature and position, and the trailer.
  uint64_t c = TQV_CHUNK_HEADER_SIZE + 32 + m + TQV_TRAILER_SIZE;
  uint64_t t = alignUp(c);
  std::string out;
  // The 48 bytes are the 16-byte header and the 32-byte name, which _write_chunk() adds. One entry
  // "abc!" takes 4 + 16 = 20 bytes, so c is 16 + 32 + 60 + 40 = 148; with an alignment of 4096 the
  // payload is 4048 bytes, 3948 of them zeros.
  out.reserve(t - 48);
  for (const auto* entry : sorted) {
    out += entry->name;
    putLE(out, entry->position);
    // An entry read with size -1 stored its position as its size; it is written back that way.
    putLE(out, entry->size < 0 ? entry->position : static_cast<uint64_t>(entry->size));
  }
  out += TQV_CHUNKMAP_SIGNATURE;
  putLE(out, position);
  // The zeros go before the trailer and not after it, because _read_chunkmap() expects the trailer
  // in the very last bytes of the file.
  out.append(t - c, '\0');
  out += TQV_CHUNKMAP_SIGNATURE;
  putLE(out, position);
  return out;
}

void OrvBinaryIOChunker::setChunk(std::string_view name, std::string_view data) {
  if (isDataChunkName(name)) throw UnexpectedCallError("setChunk", std::string(name));
  checkWritable("setChunk");
  // The chunk is written before the map is touched, so if writing throws, the map still leads to
  // the earlier chunk.
  auto entry = _write_chunk(_currpos(), name, data);
  _update_chunkmap(name, entry);
  _set_metadata(name, data);
}

void OrvBinaryIOChunker::closeAll() {
  // Drops only the chunker's share of the mapping; views handed out keep it alive.
  _mmap.reset();
  _fh->close();
  closed_ = true;
}

// Writes the map if chunks were added, then closes. Further calls do nothing.
void OrvBinaryIOChunker::finalize() {
  if (closed_) return;
  if (mode_ != Mode::Read && _chunkmap_is_dirty) {
    logInfo("Finalizing " + _filename.value_or(_fh->path()));
    uint64_t p = _currpos();
    // The payload contains its own chunk's position twice, so nothing may be written between
    // taking p and writing the chunk.
    std::string payload = _write_chunkmap(p, _chunkmap);
    _write_chunk(p, TQV_FILEMAP_SIGNATURE, payload);
    logDebug("CHUNKMAP written: itemcount=" + std::to_string(_chunkmap.size()));
    _chunkmap_is_dirty = false;
    // Old bytes left behind the map would keep the trailer from being the end of the file.
    _fh->truncate();
  }
  closeAll();
}

// Returns the file to its state at opening: a newly written one is deleted, an appended one gets
// its old map back and loses what followed. A reader is left open.
void OrvBinaryIOChunker::rollback() {
  if (closed_ || mode_ == Mode::Read) return;
  logInfo("Rolling back " + _filename.value_or(_fh->path()));
  // Position 0 belongs to the file header, so no map can lie there and 0 can mean that none was
  // read.
  if (_original_chunkmap_offset == 0) {
    // Copied first, as the path is still needed after the handle is closed.
    std::string path = _fh->path();
    closeAll();
    logInfo("Deleting " + path);
    if (!path.empty()) std::filesystem::remove(path);
    return;
  }
  _fh->seek(static_cast<int64_t>(_original_chunkmap_offset));
  // The saved payload already names this position, so it is valid here unchanged. Writing it also
  // moves the handle to the end of the map chunk, ready for the cut.
  _write_chunk(_original_chunkmap_offset, TQV_FILEMAP_SIGNATURE, _original_chunkmap_chunk.value_or(""));
  logDebug("ORIGINAL CHUNKMAP written");
  _chunkmap_is_dirty = false;
  _fh->truncate();
  closeAll();
}

}  // namespace tqv

// ---------------------------------------------------------------------------------------------
// Frames and pyramid levels

namespace tqv {

// Lays a frame over payload bytes without copying. With 1000 view bytes and an offset of 8, a
// payload of 1007 leaves 999 and is refused.
FrameView OrvBinaryIOChunker::frameOver(const FrameGeometry& g, const ByteView& payload, uint64_t offset,
                                        uint64_t position) const {
  // Every row but the last in full, the last up to its last pixel (sizes checked in g).
  if (payload.size() < offset || payload.size() - offset < g.viewBytes)
    throw CorruptFileError(position, "frame payload of " + std::to_string(payload.size()) +
                                         " bytes is shorter than the " + std::to_string(g.viewBytes) + " + " +
                                         std::to_string(offset) + " bytes its attributes need");
  // Passing on the owner keeps the mapping or buffer alive for as long as the frame is in use.
  return FrameView(g.dtype, g.height, g.width, g.components, static_cast<int64_t>(g.widthBytes),
                   static_cast<int64_t>(g.pixelBytes), static_cast<int64_t>(g.componentBytes), payload.data() + offset,
                   payload.owner);
}

// The payload is an 8-byte time stamp followed by the pixels, raw or as a zlib stream. Raw frames
// are views of the payload; compressed ones view a freshly inflated buffer.
FrameView OrvBinaryIOChunker::image(uint64_t seqindex, std::optional<Rect> rect) const {
  const ImageAttributes& a = imageAttributes();
  const FrameGeometry& g = frameGeometry();
  const std::string name = formatChunkName(TQV_CHUNK_FORMAT_ImageDataSeq_1p, {seqindex});
  const auto* e = _chunkmap.find(name);
  if (!e) {
    // A missing frame reads as zeros. The whole frame is a view of one zero element, so that
    // a frame that is not there costs no memory; a crop is an array of the crop's size.
    FrameView zeros = FrameView::zerosView(g.dtype, g.height, g.width, g.components);
    return rect ? zeros.crop(*rect).copy() : zeros;
  }
  FrameView frame;
  switch (a.eCompression) {
    case ImageAttributesCompression::ictLossLess: {
      ByteView payload = _get_chunk_buffer_and_offset(e->position);
      // Has to come before the subtraction below, which would wrap for a shorter payload.
      if (payload.size() < 8) throw CorruptFileError(e->position, "frame payload shorter than its time stamp");
      const uint64_t compressed = payload.size() - 8;
      // Refused before inflating: a stream this short cannot hold the frame.
      if (compressed < g.imageBytes / kMaxInflateRatio)
        throw CorruptFileError(e->position, "compressed frame of " + std::to_string(compressed) +
                                                " bytes cannot inflate to the " + std::to_string(g.imageBytes) +
                                                " bytes of its attributes");
      // The stream starts after the time stamp. The inflated bytes no longer contain it, hence the
      // offset of 0 in the next call.
      ByteView pixels = ByteView::fromString(detail::zlibInflateExact(payload.bytes.subspan(8), g.imageBytes));
      frame = frameOver(g, pixels, 0, e->position);
      break;
    }
    case ImageAttributesCompression::ictNone:
      frame = frameOver(g, _get_chunk_buffer_and_offset(e->position), 8, e->position);
      break;
    default:
      throw NotImplementedError(std::string("Compression ImageAttributesCompression.") +
                                compressionName(a.eCompression) + " (" +
                                std::to_string(static_cast<int>(a.eCompression)) + ") not supported");
  }
  return rect ? frame.crop(*rect) : frame;
}

// Brings the image into the layout of the attributes, compresses it if they say so, and stores it
// after its time stamp, where image() looks for it.
void OrvBinaryIOChunker::setImage(uint64_t seqindex, const FrameView& img, double acqtime) {
  checkWritable("setImage");
  const ImageAttributes& a = imageAttributes();
  // Checked before the buffer is allocated, as its size follows from the attributes.
  a.checkFrameLayout(maxFrameBytes());
  std::string buffer(a.imageBytes(), '\0');
  auto st = a.strides();
  // Writes to buffer but does not own it, so buffer must not be reassigned until the copying is
  // done. Compression replaces it only after that.
  FrameView dst(a.dtype(), a.uiHeight, a.uiWidth, a.uiComp, static_cast<int64_t>(st.row),
                static_cast<int64_t>(st.pixel), static_cast<int64_t>(st.component),
                reinterpret_cast<const uint8_t*>(buffer.data()), nullptr);
  if (img.ndim() == 2 || (img.components() == 1 && a.uiComp > 1)) {
    if (img.height() != a.uiHeight || img.width() != a.uiWidth)
      throw ValueError("image of " + std::to_string(img.width()) + " x " + std::to_string(img.height()) +
                       " does not fit a frame of " + std::to_string(a.uiWidth) + " x " + std::to_string(a.uiHeight));
    // A plane fills component 0 only; an array with one component is repeated into every one.
    const uint64_t targets = img.ndim() == 2 ? std::min<uint64_t>(1, a.uiComp) : a.uiComp;
    for (uint64_t c = 0; c < targets; ++c) {
      FrameView comp = dst.component(c);
      copyInto(comp, img.ndim() == 2 ? img : img.component(0));
    }
  } else {
    copyInto(dst, img);
  }
  std::string time;
  // These are the 8 bytes that image() skips.
  detail::putLE(time, acqtime);
  // The frame is stored as the attributes say it is read back: a zlib stream for lossless
  // compression. There is no lossy encoder, and raw bytes there would not read back.
  if (a.eCompression == ImageAttributesCompression::ictLossLess)
    buffer = detail::zlibDeflate(detail::asBytes(buffer));
  else if (a.eCompression != ImageAttributesCompression::ictNone)
    throw NotImplementedError(std::string("Compression ImageAttributesCompression.") + compressionName(a.eCompression) +
                              " (" + std::to_string(static_cast<int>(a.eCompression)) + ") not supported for writing");
  // Unsupported compression has thrown by now, before anything was written, so the file and the
  // map are as they were.
  const std::string name = formatChunkName(TQV_CHUNK_FORMAT_ImageDataSeq_1p, {seqindex});
  // As the first block, the time stamp ends on a boundary, and so the pixels start on one.
  auto entry = _write_chunk(_currpos(), name, time, buffer);
  _update_chunkmap(name, entry);
}

// Unlike image(), this throws for a missing chunk instead of returning zeros.
FrameView OrvBinaryIOChunker::readDownsampledImage(uint64_t seqindex, uint64_t downsize,
                                                   std::optional<Rect> rect) const {
  const FrameGeometry level = levelGeometry(downsize);
  const uint64_t pos = _chunk_pos(formatChunkName(TQV_CHUNK_FORMAT_DownsampledColorData_2p, {downsize, seqindex}));
  // Levels have no time stamp, so the pixels begin at offset 0.
  FrameView frame = frameOver(level, _get_chunk_buffer_and_offset(pos), 0, pos);
  return rect ? frame.crop(*rect) : frame;
}

void OrvBinaryIOChunker::setDownsampledImage(uint64_t seqindex, uint64_t downsize, const FrameView& img) {
  checkWritable("setDownsampledImage");
  const ImageAttributes level = imageAttributes().makeDownsampled(downsize);
  // Guards the allocation below and also the direct path, which takes its byte count from the same
  // attributes.
  level.checkFrameLayout(maxFrameBytes());
  const std::string name = formatChunkName(TQV_CHUNK_FORMAT_DownsampledColorData_2p, {downsize, seqindex});
  auto st = level.strides();
  // An array already laid out exactly as the level's bytes (its type, rows without padding) is
  // written as it is; anything else is converted into a zero-filled buffer first.
  if (img.dtype() == level.dtype() && img.height() == level.uiHeight && img.width() == level.uiWidth &&
      img.components() == level.uiComp && img.contiguous() && img.rowStride() == static_cast<int64_t>(st.row)) {
    // The conditions above make the image's memory match the stored form byte for byte, so it can
    // be written without a copy.
    std::string_view bytes(reinterpret_cast<const char*>(img.data()), level.imageBytes());
    _update_chunkmap(name, _write_chunk(_currpos(), name, bytes));
    return;
  }
  std::string buffer(level.imageBytes(), '\0');
  FrameView dst(level.dtype(), level.uiHeight, level.uiWidth, level.uiComp, static_cast<int64_t>(st.row),
                static_cast<int64_t>(st.pixel), static_cast<int64_t>(st.component),
                reinterpret_cast<const uint8_t*>(buffer.data()), nullptr);
  // Converts into the level's layout; dst only borrows buffer, which is written out next.
  copyInto(dst, img);
  auto entry = _write_chunk(_currpos(), name, buffer);
  _update_chunkmap(name, entry);
}

}  // namespace tqv
