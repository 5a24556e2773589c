/*
 * Binds the task-operation records to the generic wire reader and writer. The member lists in the
 * header's wire descriptions alone set the format, for requests and receipts alike.
 */
#include "protocol/task_operation.hpp"

namespace velmor::protocol {

support::Result<RunTaskOperationRequest> read_task_operation_request(const nlohmann::json& value) {
  return wire::read_value<RunTaskOperationRequest>(value);
}

nlohmann::json write_task_operation(const TaskOperation& operation) {
  return wire::write_value(operation);
}

support::Result<RunTaskOperationReceipt> read_task_operation_receipt(std::string_view body) {
  return wire::read_text<RunTaskOperationReceipt>(body);
}

nlohmann::json write_task_operation_receipt(const RunTaskOperationReceipt& receipt) {
  return wire::write_value(receipt);
}

}  // namespace velmor::protocol
