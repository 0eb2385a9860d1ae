// Private steps of the signature-set reader that its tests reach. Not installed.
#ifndef GMMSIG_SIGSET_SIGFILE_DETAIL_H
#define GMMSIG_SIGSET_SIGFILE_DETAIL_H

namespace gmmsig {
namespace sigfile_detail {

// Trims text in place: blanks and tabs at the start are removed by moving the rest (terminator
// included) to the front, then blanks and tabs at the end. Other white space stays.
void G_strip(char *text);

}  // namespace sigfile_detail
}  // namespace gmmsig

#endif  // GMMSIG_SIGSET_SIGFILE_DETAIL_H
