#include "query/write/execute_write.h"

namespace korvel::writer {

walker::RowsResult execute_write(const plan::LogicalPlan&, WriterSession&, const Params&,
                                 const walker::ExecContext&) {
    // Until the write operators land every write statement is refused, so none stages anything.
    return err(walker::runtime_error("write statements are not supported yet"));
}

}  // namespace korvel::writer
