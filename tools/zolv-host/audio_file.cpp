/*
 * Reads and writes sound files through libsndfile and turns failures into ToolError messages that
 * name the file. An input is opened once by its constructor, which also scans the library's log
 * for a header that declares more data than was found. An output takes one of three routes, chosen
 * as it is constructed: a pending file for a name, direct writing to a regular stream, or an
 * unlinked spool for other streams. The write methods count frames; commit() then closes the
 * handle, checks a pending or spooled file against that count, and delivers it. Destruction
 * without commit() drops the pending file and the spool.
 */
#include "audio_file.h"

#include "safe_output.h"
#include "tool_error.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace zolv::tool {

namespace {

// An unlinked temporary file: it vanishes with the process, however that ends.
int makeSpool() {
  // With an error code passed in, a failed lookup gives an empty path instead of an exception, and
  // /tmp takes its place.
  std::error_code ignored;
  const std::string dir = std::filesystem::temp_directory_path(ignored).string();
  const std::string folder = dir.empty() ? "/tmp" : dir;
  // O_TMPFILE gives a file that never has a name, but not every file system supports it. On
  // failure a named file is made and unlinked at once. A negative return leaves the reason in
  // errno for openStream().
  int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) {
    return fd;
  }
  std::string pattern = folder + "/zolv-host-output-XXXXXX";
  fd = mkostemp(pattern.data(), O_CLOEXEC);
  if (fd >= 0) {
    unlink(pattern.c_str());
  }
  return fd;
}

// Copies the whole of from, from its start, to to.
void copyAll(int from, int to, const std::string& name) {
  // The spool's offset stands wherever libsndfile left it after the read-back, so it is rewound
  // before the copy.
  if (lseek(from, 0, SEEK_SET) != 0) {
    throw ToolError("cannot write " + name + ": " + errorText(errno));
  }
  copyRest(from, to, name);
}

// libsndfile's reason for a file it cannot open, in words a user can act
// on: some of its texts name its own structures or nothing at all.
std::string readFailure(int error) {
  // A failed open yields no handle, so the reason is asked for with a null one.
  const std::string library = sf_strerror(nullptr);
  if (library.find("SF_INFO") != std::string::npos) {
    return "no header libsndfile knows: a raw file needs its rate, channels and sample format given, "
           "which zolv-host does not take; convert it first, e.g. sox -t raw -r 48k -e signed -b 16 -c 2 IN "
           "in.wav";
  }
  // The first letter is left out so that the match does not depend on its case.
  if (library.find("nspecified internal error") != std::string::npos) {
    return error != 0 ? errorText(error) : "libsndfile could not read it and gives no reason";
  }
  // The prefix is 15 characters long: "System error : No such file" becomes "No such file".
  if (library.rfind("System error : ", 0) == 0) {
    return library.substr(15);
  }
  return library;
}

} // namespace

bool sameFile(const std::string& a, const std::string& b) {
  struct stat first;
  struct stat second;
  // A path that does not exist makes this false, so an output yet to be created never counts as
  // the input.
  if (stat(a.c_str(), &first) != 0 || stat(b.c_str(), &second) != 0) {
    return false;
  }
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// ---- Input ----

AudioInput::AudioInput(const std::string& path) : name_(path == kStandardStream ? "standard input" : path) {
  if (path == kStandardStream) {
    if (isatty(STDIN_FILENO)) {
      throw ToolError("IN is -, but standard input is a terminal: pipe an audio file in, or name it");
    }
    // SF_FALSE leaves descriptor 0 open when the handle is closed.
    file_ = sf_open_fd(STDIN_FILENO, SFM_READ, &info_, SF_FALSE);
  } else {
    struct stat st;
    // Tested before libsndfile sees the path, so that a missing or unreadable file is reported
    // with the system's own reason.
    if (stat(path.c_str(), &st) != 0 || access(path.c_str(), R_OK) != 0) {
      throw ToolError("cannot read " + path + ": " + errorText(errno));
    }
    if (S_ISDIR(st.st_mode)) {
      throw ToolError("cannot read " + path + ": it is a folder");
    }
    file_ = sf_open(path.c_str(), SFM_READ, &info_);
  }
  if (file_ == nullptr) {
    throw ToolError(name_ + " is not an audio file that can be read (" + readFailure(errno) + ")");
  }
  // A constructor that throws gets no destructor call, so the handle is closed by hand here.
  if (info_.channels <= 0 || info_.samplerate <= 0) {
    sf_close(file_);
    throw ToolError(name_ + " has no usable channel count or sample rate");
  }
  // libsndfile reads a truncated file up to its end without a word, but
  // logs the sizes its header declares beside those it found.
  char log[4096] = {};
  sf_command(file_, SFC_GET_LOG_INFO, log, sizeof log);
  std::string line;
  // Splits the log into lines; the closing NUL ends a line too, so a last line without a newline
  // is still tested. "data : 16000 (should be 7956)" passes both tests and is kept whole, while
  // "data : 16000" fails the second and is cleared.
  for (const char* c = log;; ++c) {
    if (*c != '\n' && *c != '\0') {
      line += *c;
      continue;
    }
    // The sample data's own chunk: data (WAV, W64, RF64), SSND (AIFF).
    const bool dataChunk = line.rfind("data", 0) == 0 || line.rfind("SSND", 0) == 0;
    if (dataChunk && line.find("(should be") != std::string::npos) {
      truncation_ = line;
      break;
    }
    if (*c == '\0') {
      break;
    }
    line.clear();
  }
}

AudioInput::~AudioInput() {
  sf_close(file_);
}

// ---- Output ----

AudioOutput::AudioOutput(const std::string& path, SF_INFO info, bool downgrade)
    : downgrade_(downgrade), name_(path == kStandardStream ? "standard output" : path), info_(info) {
  // info_ was copied before libsndfile could alter info, so verify() compares with what the caller
  // asked for.
  if (!sf_format_check(&info)) {
    throw ToolError(name_ + ": this sample format cannot be written in that file type");
  }
  if (path == kStandardStream) {
    openStream(STDOUT_FILENO, false, info);
    setDowngrade();
    return;
  }
  struct stat st;
  // A rename onto a device or pipe would put a plain file in its place, so an existing OUT that is
  // not a regular file is opened and written through instead.
  if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) {
      throw ToolError("OUT " + path + " is a folder; give a file name");
    }
    if (S_ISBLK(st.st_mode)) {
      throw ToolError("OUT " + path +
                      " is a block device, which an audio file would overwrite; give a file "
                      "name");
    }
    // O_NOCTTY keeps a terminal from becoming the controlling one before openStream() refuses it.
    const int fd = open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
      throw ToolError("cannot write " + path + ": " + errorText(errno));
    }
    openStream(fd, true, info);
    setDowngrade();
    return;
  }
  openReplacing(resolveLinks(path), info);
  setDowngrade();
}

// Needs an open handle and has to come before the first sample, hence the call after each way of
// opening in the constructor.
void AudioOutput::setDowngrade() {
  if (downgrade_) {
    sf_command(file_, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
  }
}

void AudioOutput::openReplacing(const std::string& target, SF_INFO& info) {
  pending_ = std::make_unique<PendingFile>(target, name_);
  // SF_FALSE keeps sf_close() from closing the descriptor, which commit() still needs for the
  // read-back.
  file_ = sf_open_fd(pending_->fd(), SFM_WRITE, &info, SF_FALSE);
  if (file_ == nullptr) {
    const std::string why = sf_strerror(nullptr);
    discard();
    throw ToolError("cannot write " + name_ + ": " + why);
  }
}

void AudioOutput::openStream(int fd, bool owned, SF_INFO& info) {
  // Recorded before any check, so that discard() closes an owned descriptor when one of them
  // throws.
  stream_ = fd;
  ownStream_ = owned;
  if (isatty(fd)) {
    discard();
    throw ToolError(name_ + " is a terminal, which cannot show audio samples: send it to a file or a pipe");
  }
  struct stat st;
  // O_APPEND sends every write to the end, so a header rewritten after seeking back would land
  // behind the samples. Output redirected with >> therefore goes through the spool, while > is
  // written in place.
  const bool inPlace = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (fcntl(fd, F_GETFL) & O_APPEND) == 0;
  int written = fd;
  if (!inPlace) {
    spool_ = makeSpool();
    if (spool_ < 0) {
      // Saved first, since the close() in discard() may overwrite errno.
      const int error = errno;
      discard();
      throw ToolError("cannot write " + name_ + ": no temporary file to make it in (" + errorText(error) +
                      ")");
    }
    written = spool_;
  }
  file_ = sf_open_fd(written, SFM_WRITE, &info, SF_FALSE);
  if (file_ == nullptr) {
    const std::string why = sf_strerror(nullptr);
    discard();
    throw ToolError("cannot write " + name_ + ": " + why);
  }
}

AudioOutput::~AudioOutput() {
  discard();
}

// Closes the libsndfile handle first, because that may still write to the descriptor below it.
// Each member is reset, so a second call does nothing; after a full commit() only the spool is
// left to close. Standard output is not owned and stays open.
void AudioOutput::discard() {
  if (file_ != nullptr) {
    sf_close(file_);
    file_ = nullptr;
  }
  pending_.reset();
  if (spool_ >= 0) {
    close(spool_);
    spool_ = -1;
  }
  if (ownStream_ && stream_ >= 0) {
    close(stream_);
  }
  stream_ = -1;
}

void AudioOutput::write(const float* frames, sf_count_t count) {
  // Counts are in frames, not samples. A short write throws before written_ grows, so the total
  // holds only calls that succeeded in full.
  if (sf_writef_float(file_, frames, count) != count) {
    throw ToolError("cannot write " + name_ + ": " + writeFailure());
  }
  written_ += count;
}

void AudioOutput::writeWhole(const int* frames, sf_count_t count) {
  if (sf_writef_int(file_, frames, count) != count) {
    throw ToolError("cannot write " + name_ + ": " + writeFailure());
  }
  // Shares the total with write(), so verify() expects the sum of both.
  written_ += count;
}

// libsndfile says "Unspecified internal error" for a short write; the
// system's reason (a full disk, a closed pipe) is what the user can act on.
std::string AudioOutput::writeFailure() const {
  // Read before the library call, which could change it.
  const int error = errno;
  const std::string library = sf_strerror(file_);
  if (error != 0 && (library.find("nspecified") != std::string::npos || library.find("ystem") != std::string::npos)) {
    return errorText(error);
  }
  return library;
}

// Reads the finished file back from its start: libsndfile must take it as
// the type written, with the channels and frames written. A file libsndfile
// cannot finish (FLAC, MP3 and Opus with no frames at all) is caught here.
void AudioOutput::verify(int fd) const {
  if (lseek(fd, 0, SEEK_SET) != 0) {
    throw ToolError("cannot check " + name_ + ": " + errorText(errno));
  }
  // libsndfile wants the format field zero when it is to detect the type itself.
  SF_INFO back{};
  SNDFILE* file = sf_open_fd(fd, SFM_READ, &back, SF_FALSE);
  if (file == nullptr) {
    if (written_ == 0) {
      throw ToolError("the input has no frames, and libsndfile cannot write an empty file of the type of " +
                      name_ + "; give another type (--format wav) for an empty output");
    }
    throw ToolError("cannot write " + name_ + ": the file written does not read back (" +
                    sf_strerror(nullptr) + ")");
  }
  sf_close(file);
  // The mask keeps the container type and drops the sample format.
  const int major = info_.format & SF_FORMAT_TYPEMASK;
  // Lossy types are counted in their own packets; their length is checked
  // by their readers only.
  const bool exactLength = major != SF_FORMAT_OGG && major != SF_FORMAT_MPEG;
  // With 48000 stereo frames written, a WAV that reads back 47999 fails here; an Ogg file fails
  // only on its channel count.
  if (back.channels != info_.channels || (exactLength && back.frames != written_)) {
    throw ToolError("cannot write " + name_ + ": the file written holds " + std::to_string(back.frames) +
                    " frames of " + std::to_string(back.channels) + " channels, not " +
                    std::to_string(written_) + " of " + std::to_string(info_.channels));
  }
}

void AudioOutput::commit() {
  // Cleared so that a nonzero value after a failed close is not left over from an earlier call.
  errno = 0;
  const int closed = sf_close(file_);
  // Nulled before the result is looked at, or discard() would close the handle a second time after
  // a throw.
  file_ = nullptr;
  if (closed != 0) {
    throw ToolError("cannot write " + name_ + ": " + (errno != 0 ? errorText(errno) : sf_error_number(closed)));
  }
  if (pending_) {
    // Closing has completed the header, so the file can be read back. A throw here comes before
    // the pending file's commit(), and the destructor then drops it.
    verify(pending_->fd());
    pending_->commit();
    pending_.reset();
    return;
  }
  if (spool_ >= 0) {
    // Nothing reaches the stream until the spool has passed the check.
    verify(spool_);
    copyAll(spool_, stream_, name_);
  }
  // Some file systems report a failed write only on close. The descriptor is forgotten either way,
  // so discard() cannot close a number that may have been reused.
  if (ownStream_ && close(stream_) != 0) {
    stream_ = -1;
    throw ToolError("cannot write " + name_ + ": " + errorText(errno));
  }
  stream_ = -1;
}

// frames must hold count * channels values: 100 stereo frames are 200 floats. If writing throws,
// the destructor cleans up.
void writeFloatWav(const std::string& path, int rate, int channels, const float* frames, sf_count_t count) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  AudioOutput output(path, info);
  output.write(frames, count);
  output.commit();
}

} // namespace zolv::tool
