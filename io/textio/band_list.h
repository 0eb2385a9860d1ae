// Band lists as users write them on a command line: numbers from 1 and ranges, "1-3,5". Raster
// programs number bands; the text reader numbers columns and also takes the header's names.
// Nothing here prints, exits or lets an exception out.
#ifndef GMMSIG_TEXTIO_BAND_LIST_H
#define GMMSIG_TEXTIO_BAND_LIST_H

#include <string>
#include <vector>

namespace gmmsig {

// Parses a comma-separated list of items into *bands, in the order written; each item is a
// number n or a range a-b (a <= b, both ends included), blanks around items and around '-'
// allowed: "1-3, 5" gives 1, 2, 3, 5. Every number lies in 1..max_band and none appears twice.
//
// Refused with false, *bands emptied and *error set (a sentence without a prefix): an empty text
// ("" is not "all bands": the caller decides what an absent option means), an empty item
// ("1,,2", "1,"), a word, a number out of range, a backward range ("3-1"), a repeat.
bool parse_band_ranges(const std::string &text, int max_band, std::vector<int> *bands,
                       std::string *error);

// As parse_band_ranges for the columns of a text: numbers from 1 to names.size() or ncolumns,
// ranges, and column names from a header line (names[k] is column k + 1; exact match). An item
// that is all digits, or digits '-' digits, is a number or a range even when a column has that
// name. Messages speak of columns and list the header's names when an item names none of them.
bool parse_column_ranges(const std::string &text, const std::vector<std::string> &names,
                         int ncolumns, std::vector<int> *columns, std::string *error);

}  // namespace gmmsig

#endif  // GMMSIG_TEXTIO_BAND_LIST_H
