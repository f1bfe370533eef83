// Whole-vector row operations shared by the walker and the write executor: duplicate removal
// and the cross product.
#pragma once

#include "query/exec/walker/frame.h"

namespace korvel::walker {

// Copies every binding of `from` into `into`, a binding of `from` replacing one of the same name.
void merge_row(Row& into, const Row& from);

// The first occurrence of every distinct row, in input order. Rows are duplicates when they bind
// the same names to values with the same canonical keys (1 and 1.0 differ; 0.0 and -0.0 do not).
Rows distinct_rows(Rows rows);
// The same, checking the limits installed on the thread as it goes (their error ends it).
RowsResult distinct_rows_checked(Rows rows);

// Every left row merged with every right row, left-major; the right row wins a shared name.
// A product too large to hold fails with the out-of-memory refusal instead of aborting.
RowsResult cross_product_rows(Rows left, Rows right);

}  // namespace korvel::walker
