import { useEffect, useState } from 'react';
import { errorText } from '@/lib/errors';
import { readProfileText } from '@/lib/profile-link';
import type { AppState } from './app-state';

/** True while a dialog is open; its input must not be replaced by an arriving link. */
export function dialogOpen(app: Pick<AppState, 'profileEditor' | 'importDialog' | 'shareEditor'>): boolean {
  return app.profileEditor !== null || app.importDialog !== null || app.shareEditor !== null;
}

/**
 * Links that the desktop hands to the window (a vardel:// link opened in a browser or given to a
 * second start). Each one, once no dialog is open, opens the import dialog with the link in its
 * field for the user to confirm; a text that does not read as a profile shows the usual import
 * error instead. Nothing is saved here.
 */
export function useArrivingLinks(app: Pick<AppState, 'profileEditor' | 'importDialog' | 'shareEditor' | 'banner' | 'openImportDialog'>): void {
  const [arrived, setArrived] = useState<readonly string[]>([]);

  useEffect(() => {
    const bridge = window.vardelBridge;
    if (!bridge?.onLink) return undefined;
    bridge.onLink((link) => setArrived((queue) => [...queue, link]));
    return () => bridge.onLink?.(null);
  }, []);

  const busyWithDialog = dialogOpen(app);
  const { banner, openImportDialog } = app;
  useEffect(() => {
    const [link, ...rest] = arrived;
    if (link === undefined || busyWithDialog) return;
    setArrived(rest);
    try {
      readProfileText(link);
    } catch (reason) {
      banner.show(errorText(reason));
      return;
    }
    openImportDialog(link);
  }, [arrived, busyWithDialog, banner, openImportDialog]);
}
