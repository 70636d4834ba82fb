// Build-time feature flags (vite.config.ts). The shipped interface has the
// backup functions off: it then shows groups and buddies only.
export const backup: boolean = __TAVIK_BACKUP__;

/** Storage the interface proposes when inviting, adding or accepting a buddy. */
export const proposedBuddyQuotaGiB = backup ? 100 : 1;

/** Maximum size it proposes for a group, when creating or accepting one. */
export const proposedGroupQuotaGiB = 50;
