// gmminfo: prints what a signature-set file holds: the set's title and band count, the bands it
// was fitted on where the file records them, and every class with its number, title, type and
// subclasses, each subclass with its weight and the condition number of its covariance (largest
// over smallest eigenvalue), as a table or as JSON.
#include "app/gmminfo.h"

#include <CLI/CLI.hpp>

#include <cmath>
#include <cstdio>
#include <new>  // std::bad_alloc
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "app/cli_common.h"
#include "io/textio/table_writer.h"  // shortest_number, json_string, json_number
#include "numerics/eigen_invert/eigen_invert.h"
#include "sigset/band_record.h"
#include "sigset/sigset.h"
#include "storage/alloc_util.h"

namespace gmmsig {
namespace {

// Reads a signature-set file and reports its contents as text or JSON. Control runs from
// gmminfo_run, which parses the arguments, to show, which reads the file twice, once for the
// signature set and once for the band record, and hands both to one of the two printers. Both
// printers get the condition of each covariance from the same helper, so the two formats agree on
// which covariances are faulty. The set and the band record are owned by show and released there
// after printing.
struct InfoOptions {
  std::string path;
  bool json = false;
};

// A subclass's covariance as the program reports it.
struct Conditioning {
  // Stays NaN when no eigenvalues could be had, which keeps that case apart from the infinite
  // value of a covariance that is not positive definite.
  double condition = NAN;         // largest / smallest eigenvalue; +inf when not positive definite
  const char *problem = nullptr;  // "nonsymmetric", "not positive definite" or nullptr
};

// Judges the covariance by its eigenvalues. Every outcome but the last sets problem, so a null
// problem means that the smallest eigenvalue is positive and condition is the ratio.
Conditioning conditioning(const SubSig &sub, int nbands) {
  Conditioning c;
  std::vector<double> lambda(nbands);
  const int status = eigen(sub.covar, lambda.data(), nbands);
  if (status == EIGEN_INVERT_NONSYMMETRIC) {
    c.problem = "nonsymmetric";
    return c;
  }
  if (status != EIGEN_INVERT_OK) {
    c.problem = "no eigenvalues";
    return c;
  }
  // Ascending order.
  if (!(lambda[0] > 0)) {
    // The test above is written as a negation so that a NaN eigenvalue lands here too, along with
    // zero and negative ones.
    c.condition = INFINITY;
    c.problem = "not positive definite";
    return c;
  }
  // With eigenvalues 0.5, 2 and 8 this gives 8 / 0.5 = 16. The division cannot be by zero, since
  // the smallest is known to be positive here.
  c.condition = lambda[nbands - 1] / lambda[0];
  return c;
}

// Six significant digits, not six decimals: 0.123456789 becomes 0.123457.
std::string six_digits(double v) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.6g", v);
  return buffer;
}

// The problem text is used only where there is no number to show; an infinite condition is spelled
// out with its reason, and the rest get four significant digits, so 1234.56 prints as 1235.
std::string condition_text(const Conditioning &c) {
  if (c.problem != nullptr && !std::isinf(c.condition)) return c.problem;
  if (std::isinf(c.condition)) return "inf (not positive definite)";
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.4g", c.condition);
  return buffer;
}

void print_text(const InfoOptions &o, const SigSet &S, const GmmsigBandRecord &bands,
                std::ostream &out) {
  out << o.path << ": \"" << I_GetSigTitle(&S) << "\", " << S.nbands << " band"
      << (S.nbands == 1 ? "" : "s") << ", " << S.nclasses << " class"
      << (S.nclasses == 1 ? "" : "es") << "\n";
  // A band count of zero in the record is how a file without recorded bands appears; it is told
  // apart from S.nbands, which is still printed above.
  if (bands.nbands == 0) {
    out << "bands: not recorded\n";
  } else {
    out << "bands:";
    for (int i = 0; i < bands.nbands; ++i) {
      out << (i == 0 ? " " : ", ") << bands.positions[i];
      if (bands.descriptions[i][0] != '\0') out << " \"" << bands.descriptions[i] << "\"";
    }
    out << "\n";
  }
  for (int c = 0; c < S.nclasses; ++c) {
    const ClassSig &cls = S.classes[c];
    out << "\nclass " << c + 1 << ": number " << cls.classnum << ", \"" << I_GetClassTitle(&cls)
        << "\", type " << cls.classtype << ", " << cls.nsubclasses << " subclass"
        << (cls.nsubclasses == 1 ? "" : "es") << "\n";
    // Leaves out the table heading for a class that has no rows to go under it.
    if (cls.nsubclasses == 0) continue;
    out << "  subclass      weight   condition\n";
    for (int s = 0; s < cls.nsubclasses; ++s) {
      const SubSig &sub = cls.subsigs[s];
      // The longest condition text is 27 characters and the weight has at most 13, so a row stays
      // well under 96 bytes.
      char line[96];
      std::snprintf(line, sizeof line, "  %8d  %10s  %s\n", s + 1, six_digits(sub.pi).c_str(),
                    condition_text(conditioning(sub, S.nbands)).c_str());
      out << line;
    }
  }
}

// Gives the same facts as the text form, but a missing band record is null and each covariance's
// problem has a field of its own beside the number.
void print_json(const InfoOptions &o, const SigSet &S, const GmmsigBandRecord &bands,
                std::ostream &out) {
  out << "{\n  \"file\": " << json_string(o.path)
      << ",\n  \"title\": " << json_string(I_GetSigTitle(&S)) << ",\n  \"nbands\": " << S.nbands
      << ",\n  \"bands\": ";
  if (bands.nbands == 0) {
    out << "null";
  } else {
    out << "[";
    for (int i = 0; i < bands.nbands; ++i)
      out << (i == 0 ? "" : ", ") << "{\"position\": " << bands.positions[i]
          << ", \"description\": " << json_string(bands.descriptions[i]) << "}";
    out << "]";
  }
  out << ",\n  \"classes\": [";
  for (int c = 0; c < S.nclasses; ++c) {
    const ClassSig &cls = S.classes[c];
    out << (c == 0 ? "\n" : ",\n") << "    {\"index\": " << c + 1
        << ", \"classnum\": " << cls.classnum
        << ", \"title\": " << json_string(I_GetClassTitle(&cls))
        << ", \"classtype\": " << cls.classtype << ", \"subclasses\": [";
    for (int s = 0; s < cls.nsubclasses; ++s) {
      const Conditioning k = conditioning(cls.subsigs[s], S.nbands);
      out << (s == 0 ? "" : ", ") << "{\"weight\": " << json_number(cls.subsigs[s].pi)
          << ", \"condition_number\": " << json_number(k.condition)
          << ", \"problem\": " << (k.problem ? json_string(k.problem) : "null") << "}";
    }
    out << "]}";
  }
  // Without classes the list was opened but no line was begun, so the bracket closes directly as
  // []; otherwise it goes on a new line.
  out << (S.nclasses ? "\n  ]\n}\n" : "]\n}\n");
}

// Callback for the band reader: user must point to a std::string, and successive pieces of text
// are joined there.
void collect(void *user, const char *text) { static_cast<std::string *>(user)->append(text); }

// The set must be released on every way out once it has been read, which is why each early exit
// below does so itself.
int show(const InfoOptions &o, std::ostream &out, std::ostream &err) {
  SigSet S;
  std::string error;
  if (!read_signature_file(o.path, &S, &error)) {
    err << "gmminfo: " << error << "\n";
    return kExitInput;
  }
  GmmsigBandRecord bands;
  gmmsig_band_record_init(&bands);
  std::string notes;
  // The signature reader takes a path and hands back no stream, so the file is opened again for
  // the band record. Failing to open it is folded into the same status as a failed read.
  std::FILE *f = std::fopen(o.path.c_str(), "r");
  int status = f == nullptr ? GMMSIG_IO_ERROR
                            : gmmsig_band_record_read(f, S.nbands, &bands, collect, &notes);
  if (f != nullptr) std::fclose(f);
  // Reported as an exception rather than as an unreadable file, because the file is not to blame.
  // The set is released first, since the throw skips the release at the end.
  if (status == GMMSIG_OUT_OF_MEMORY) {
    release_sigset(&S);
    throw std::bad_alloc();
  }
  if (status != GMMSIG_OK) {
    err << "gmminfo: " << o.path << ": cannot read\n";
    release_sigset(&S);
    return kExitInput;
  }
  // Notes go to standard error one line at a time, each with the file's name, so standard output
  // holds only the report and the JSON stays parseable.
  std::istringstream lines(notes);
  for (std::string line; std::getline(lines, line);)
    err << "gmminfo: note: " << o.path << ": " << line << "\n";
  if (o.json)
    print_json(o, S, bands, out);
  else
    print_text(o, S, bands, out);
  gmmsig_band_record_release(&bands);
  release_sigset(&S);
  // A set with a covariance that is not positive definite still ends here: such a finding is part
  // of the report, not a failure.
  return kExitOk;
}

}  // namespace

int gmminfo_run(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
  InfoOptions o;
  CLI::App app{
      "Prints what a signature-set file holds: its title and band count, the bands it was\n"
      "fitted on (where the file records them), and every class with its number, title, type\n"
      "and subclasses, each with its weight and the condition number of its covariance\n"
      "(largest over smallest eigenvalue; inf when not positive definite).",
      "gmminfo"};
  app.footer(kExitStatusHelp);
  app.set_version_flag("--version", std::string("gmminfo ") + GMMSIG_VERSION);
  app.add_option("SIG", o.path, "the signature-set file")->required();
  app.add_flag("--json", o.json, "print the same as one JSON object");
  // A status of zero or more ends the run before the file is touched.
  const int parsed = parse_command_line(app, args, out, err);
  if (parsed >= 0) return parsed;
  return show(o, out, err);
}

}  // namespace gmmsig
