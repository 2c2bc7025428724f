/*
 * Runs the orphan cleanup and logs its outcome; an error ends that run only, and removing nothing
 * leaves no log line.
 */
#include "hosts/proc_cleanup.h"

#include "core/log.h"
#include "hosts/checkin.h"

namespace qm::hosts {

void removeOrphanProcsTask(const Environment& env) {
  auto removed = RemoveOrphanProcs(*env.DB);
  if (!removed) {
    QM_LOG("ERROR removing processes of removed hosts: {}", removed.error().message);
    return;
  }
  if (*removed > 0) QM_LOG("removed {} processes of removed hosts", *removed);
}

}  // namespace qm::hosts
