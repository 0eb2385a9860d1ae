// Signature-set text format: the writer's fixed layout and the reader's three-level word machine.
#include "sigset/sigfile.h"

#include <charconv>  // std::to_chars
#include <cmath>     // std::isnan, std::signbit
#include <cstdio>
#include <cstring>

#include "sigset/sigfile_detail.h"
#include "storage/alloc_util.h"

namespace gmmsig {
namespace sigfile_detail {

void G_strip(char *text) {
  size_t start = 0;
  while (text[start] == ' ' || text[start] == '\t') start++;
  if (start > 0) std::memmove(text, text + start, std::strlen(text + start) + 1);
  size_t end = std::strlen(text);
  while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t')) end--;
  text[end] = '\0';
}

}  // namespace sigfile_detail
}  // namespace gmmsig

namespace {

using gmmsig::sigfile_detail::G_strip;

// A growing text for words and titles of any length. Its storage comes from the storage helpers,
// so exhaustion ends the process as everywhere else and nothing can throw out of the C interface.
class Text {
 public:
  Text() = default;
  Text(const Text &) = delete;
  Text &operator=(const Text &) = delete;
  ~Text() { G_dealloc(data_); }

  void clear() { set_size(0); }
  void push_back(char c) {
    if (size_ + 1 >= capacity_) {
      capacity_ = capacity_ == 0 ? 64 : 2 * capacity_;
      data_ = static_cast<char *>(G_realloc(data_, capacity_));
    }
    data_[size_++] = c;
    data_[size_] = '\0';
  }
  void pop_back() { set_size(size_ - 1); }
  bool empty() const { return size_ == 0; }
  char back() const { return data_[size_ - 1]; }
  char *data() { return size_ == 0 ? empty_ : data_; }
  const char *c_str() const { return size_ == 0 ? "" : data_; }
  bool operator==(const char *tag) const { return std::strcmp(c_str(), tag) == 0; }
  // After an edit in place through data(): the text ends at its first terminator.
  void resync() { set_size(size_ == 0 ? 0 : std::strlen(data_)); }

 private:
  void set_size(size_t n) {
    size_ = n;
    if (data_ != nullptr) data_[n] = '\0';
  }
  char *data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  char empty_[1] = {'\0'};
};

// The white space of the "%s" conversion in the C locale.
bool is_space(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The stream being read, with the bytes taken from it so far and the subclass storage built from
// them, for the storage budget (see the header), and where the reader's texts go.
struct Input {
  FILE *fd;
  // Host entry: texts to message (null: dropped); exhaustion throws there, and the record
  // operations leave every record of the set releasable when it does.
  bool host = false;
  gmmsig_message_fn message = nullptr;
  void *user = nullptr;
  unsigned long long consumed = 0;  // a lower bound where a number could not be read
  unsigned long long storage = 0;
  bool cut = false;  // a word, number or title beyond GMMSIG_READ_MAX_WORD ended the reading

  int get() {
    const int c = std::getc(fd);
    if (c != EOF) consumed++;
    return c;
  }
  void unget(int c) {
    std::ungetc(c, fd);
    consumed--;
  }
  // One number with the conversion conv ("d", "ld" or "lf"); false when none could be read. The
  // white space before it is skipped here, as the conversion would, so that the field width
  // bounds the number's own characters: one more than GMMSIG_READ_MAX_WORD tells a number beyond
  // the cap, which ends the reading.
  template <typename T>
  bool number(const char *conv, T *value) {
    if (cut) return false;
    int c;
    do {
      c = get();
    } while (c != EOF && is_space(c));
    if (c == EOF) return false;
    unget(c);
    char format[32];
    std::snprintf(format, sizeof format, "%%%d%s%%n", GMMSIG_READ_MAX_WORD + 1, conv);
    int n = 0;
    if (std::fscanf(fd, format, value, &n) != 1) return false;
    consumed += static_cast<unsigned>(n);
    if (n > GMMSIG_READ_MAX_WORD) {
      cut = true;
      return false;
    }
    return true;
  }
  // Takes the storage of one more subclass of nbands bands from the budget; false when it does not
  // fit, and reading then ends.
  bool reserve_subclass(int nbands) {
    const unsigned long long n = static_cast<unsigned long long>(nbands);
    const unsigned long long cost = (2 * n * n + n) * sizeof(double) + sizeof(SubSig);
    if (storage + cost > GMMSIG_READ_STORAGE_BASE + GMMSIG_READ_STORAGE_PER_BYTE * consumed)
      return false;
    storage += cost;
    return true;
  }
};

// Reads the next word into *word; false at the end of input or on a read error. The character
// that ends the word stays in the input, so a title reader sees what follows its tag.
bool gettag(Input *in, Text *word) {
  if (in->cut) return false;
  int c;
  do {
    c = in->get();
  } while (c != EOF && is_space(c));
  if (c == EOF) return false;
  word->clear();
  size_t length = 0;
  while (c != EOF && !is_space(c)) {
    if (++length > GMMSIG_READ_MAX_WORD) {
      in->cut = true;
      word->clear();
      return false;
    }
    word->push_back(static_cast<char>(c));
    c = in->get();
  }
  if (c != EOF) in->unget(c);
  G_strip(word->data());
  word->resync();
  return true;
}

// The rest of the tag's line, without the one blank that follows the tag and without the carriage
// returns at its end. The newline stays in the input. The title is kept as a C string, so it ends
// at a NUL byte; carriage returns are dropped after that cut, and also at the end of input, so that
// no title read here ends in one: the writer's newline after it would make the next read drop it.
void get_title_text(Input *in, Text *title) {
  title->clear();
  int c = in->get();
  if (c == ' ') c = in->get();
  size_t length = 0;
  while (c != EOF && c != '\n') {
    if (++length > GMMSIG_READ_MAX_WORD) {
      in->cut = true;  // the title is kept as far as it was read; reading ends here
      break;
    }
    title->push_back(static_cast<char>(c));
    c = in->get();
  }
  if (c == '\n') in->unget(c);
  title->resync();
  while (!title->empty() && title->back() == '\r') title->pop_back();
}

void get_title(Input *in, SigSet *S, Text *text) {
  get_title_text(in, text);
  I_SetSigTitle(S, text->c_str());
}

void get_classtitle(Input *in, ClassSig *C, Text *text) {
  get_title_text(in, text);
  I_SetClassTitle(C, text->c_str());
}

// A band count is honoured only before the first subclass (see the header): every subclass then
// has the set's final band count.
void get_nbands(Input *in, SigSet *S, bool subclass_seen) {
  int nbands;
  if (!in->number("d", &nbands) || subclass_seen) return;
  I_SigSetNBands(S, nbands < 0 || nbands > GMMSIG_MAX_NBANDS ? 0 : nbands);
}

// Each number goes through a local: a field keeps its value when no number can be read.
void get_classnum(Input *in, ClassSig *C) {
  long classnum;
  if (in->number("ld", &classnum)) C->classnum = classnum;
}

void get_classtype(Input *in, ClassSig *C) {
  int classtype;
  if (in->number("d", &classtype)) C->classtype = classtype;
}

void get_subclass_pi(Input *in, SubSig *Sp) {
  double pi;
  if (in->number("lf", &pi)) Sp->pi = pi;
}

// A value that cannot be read stays in the input; the values after it in the list are therefore
// not read either and keep their contents.
void get_subclass_means(Input *in, SubSig *Sp, int nbands) {
  for (int i = 0; i < nbands; i++)
    if (!in->number("lf", &Sp->means[i])) return;
}

void get_subclass_covar(Input *in, SubSig *Sp, int nbands) {
  for (int i = 0; i < nbands; i++)
    for (int j = 0; j < nbands; j++)
      if (!in->number("lf", &Sp->covar[i][j])) return;
}

// Reads one subclass up to "endsubclass:"; false when the input ended first, or when the subclass
// would exceed the storage budget (it is then not created and reading ends).
bool get_subclass(Input *in, SigSet *S, ClassSig *C, Text *word) {
  if (!in->reserve_subclass(S->nbands)) return false;
  SubSig *Sp = I_NewSubSig(S, C);  // inside the host reader's scope it throws, leaving C whole
  while (gettag(in, word)) {
    const Text &w = *word;
    if (w == "endsubclass:") return true;
    if (w == "pi:")
      get_subclass_pi(in, Sp);
    else if (w == "means:")
      get_subclass_means(in, Sp, S->nbands);
    else if (w == "covar:")
      get_subclass_covar(in, Sp, S->nbands);
  }
  return false;
}

// Reads one class up to "endclass:"; false when the input ended first.
bool get_class(Input *in, SigSet *S, bool *subclass_seen, Text *word) {
  if (!in->host)
    std::fputs("get_class\n", stdout);
  else if (in->message != nullptr)
    in->message(in->user, "get_class\n");
  ClassSig *C = I_NewClassSig(S);
  while (gettag(in, word)) {
    const Text &w = *word;
    if (w == "endclass:") return true;
    if (w == "classnum:") {
      get_classnum(in, C);
    } else if (w == "classtype:") {
      get_classtype(in, C);
    } else if (w == "classtitle:") {
      get_classtitle(in, C, word);
    } else if (w == "subclass:") {
      *subclass_seen = true;
      if (!get_subclass(in, S, C, word)) return false;
    }
  }
  return false;
}

void read_sigset(Input *in, SigSet *S) {
  I_InitSigSet(S);
  bool subclass_seen = false;
  Text word;  // one buffer for every word and title of the reading
  while (gettag(in, &word)) {
    if (word == "title:") {
      get_title(in, S, &word);
    } else if (word == "nbands:") {
      get_nbands(in, S, subclass_seen);
    } else if (word == "class:") {
      if (!get_class(in, S, &subclass_seen, &word)) return;
    }
  }
}

// The writers' two styles. The specified one: "%g" numbers, titles as stored.
struct SixDigits {
  static void number(FILE *fd, double value) { std::fprintf(fd, " %g", value); }
  static void title(FILE *fd, const char *tag, const char *text) {
    std::fprintf(fd, "%s %s\n", tag, text);
  }
};

// The exact one: shortest round-trip numbers, titles that stay on their line.
struct Exact {
  static void number(FILE *fd, double value) {
    // A blank, a sign, 17 digits, a point and "e-308" fit easily; std::to_chars never consults
    // the locale.
    char text[40] = {' '};
    char *end;
    if (std::isnan(value)) {
      // std::to_chars writes these too, but the reader's spelling is the one that must hold.
      const char *nan = std::signbit(value) ? "-nan" : "nan";
      const size_t n = std::strlen(nan);
      std::memcpy(text + 1, nan, n);
      end = text + 1 + n;
    } else {
      end = std::to_chars(text + 1, text + sizeof text, value).ptr;
    }
    std::fwrite(text, 1, static_cast<size_t>(end - text), fd);
  }
  static void title(FILE *fd, const char *tag, const char *text) {
    std::fputs(tag, fd);
    std::fputc(' ', fd);
    for (const char *c = text; *c != '\0'; c++) std::fputc(*c == '\n' || *c == '\r' ? ' ' : *c, fd);
    std::fputc('\n', fd);
  }
};

// The layout of the format (see the header), shared by both writers.
template <typename Style>
void write_sigset(FILE *fd, const SigSet *S) {
  Style::title(fd, "title:", I_GetSigTitle(S));
  std::fprintf(fd, "nbands: %d\n", S->nbands);
  for (int i = 0; i < S->nclasses; i++) {
    const ClassSig *C = &S->classes[i];
    if (!C->used) continue;
    std::fprintf(fd, "class:\n");
    std::fprintf(fd, " classnum: %ld\n", C->classnum);
    Style::title(fd, " classtitle:", I_GetClassTitle(C));
    std::fprintf(fd, " classtype: %d\n", C->classtype);
    for (int j = 0; j < C->nsubclasses; j++) {
      const SubSig *Sp = &C->subsigs[j];
      std::fprintf(fd, " subclass:\n");
      std::fprintf(fd, "  pi:");
      Style::number(fd, Sp->pi);
      std::fprintf(fd, "\n");
      std::fprintf(fd, "  means:");
      for (int b = 0; b < S->nbands; b++) Style::number(fd, Sp->means[b]);
      std::fprintf(fd, "\n");
      std::fprintf(fd, "  covar:\n");
      for (int b = 0; b < S->nbands; b++) {
        std::fprintf(fd, "   ");
        for (int b2 = 0; b2 < S->nbands; b2++) Style::number(fd, Sp->covar[b][b2]);
        std::fprintf(fd, "\n");
      }
      std::fprintf(fd, " endsubclass:\n");
    }
    std::fprintf(fd, "endclass:\n");
  }
}

}  // namespace

extern "C" {

void I_WriteSigSet(FILE *fd, const SigSet *S) { write_sigset<SixDigits>(fd, S); }

void I_ReadSigSet(FILE *fd, SigSet *S) {
  Input in{fd};
  read_sigset(&in, S);
}

void gmmsig_read_sigset_checked(FILE *fd, SigSet *S, int *cut) {
  Input in{fd};
  read_sigset(&in, S);
  if (cut != nullptr) *cut = in.cut ? 1 : 0;
}

int gmmsig_read_sigset(FILE *fd, SigSet *S, gmmsig_message_fn fn, void *user) {
  if (fd == nullptr || S == nullptr) return GMMSIG_REJECTED;
  Input in{fd};
  in.host = true;
  in.message = fn;
  in.user = user;
  try {
    gmmsig::RecoverableExhaustion recoverable;
    read_sigset(&in, S);
  } catch (const gmmsig::OutOfMemory &) {
    gmmsig_sigset_release(S);
    return GMMSIG_OUT_OF_MEMORY;
  }
  if (std::ferror(fd)) return GMMSIG_IO_ERROR;
  return in.cut ? GMMSIG_REJECTED : GMMSIG_OK;
}

int gmmsig_write_sigset_exact(FILE *fd, const SigSet *S) {
  if (fd == nullptr || S == nullptr || S->nbands > GMMSIG_MAX_NBANDS) return GMMSIG_REJECTED;
  write_sigset<Exact>(fd, S);
  if (std::fflush(fd) != 0 || std::ferror(fd)) return GMMSIG_IO_ERROR;
  return GMMSIG_OK;
}

}  // extern "C"
