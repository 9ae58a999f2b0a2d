#pragma once

// Performed procedure steps (DICOM_MPPS).
namespace MPPSDAO {

// Deletes the performed procedure steps of a scheduled step (true also when
// there were none).
bool removeByStep(int scheduledProcStepId);

} // namespace MPPSDAO
