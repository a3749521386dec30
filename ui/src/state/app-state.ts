import { useCallback, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { commands } from '@/lib/commands';
import { errorText } from '@/lib/errors';
import type { PendingShareAction, ShareAction } from '@/lib/share-card';
import type { ClientProfile, SharedProxy, Snapshot } from '@/lib/types';
import { useBanner, type Banner } from './banner';
import { useSnapshot } from './use-snapshot';

export const POLL_INTERVAL_MS = 1500;

export type EditorMode = 'create' | 'edit';

/** `opening` counts the openings of the page's dialogs, so that each opening starts a fresh form. */
export interface ProfileEditorState {
  mode: EditorMode;
  draft: ClientProfile;
  opening: number;
}

export interface ShareEditorState {
  mode: EditorMode;
  draft: SharedProxy;
  opening: number;
}

export interface ImportDialogState {
  text: string;
  opening: number;
}

export interface AppState {
  snapshot: Snapshot | null;
  banner: Banner;
  busy: boolean;
  pendingShareAction: PendingShareAction | null;
  shareErrorNotes: Readonly<Record<string, string>>;
  profileEditor: ProfileEditorState | null;
  importDialog: ImportDialogState | null;
  shareEditor: ShareEditorState | null;
  logSource: string;

  runAction: (call: () => Promise<Snapshot>) => Promise<void>;
  saveProfile: (draft: ClientProfile) => Promise<void>;
  saveShare: (draft: SharedProxy) => Promise<void>;
  runShareAction: (shareId: string, action: ShareAction) => Promise<void>;
  copyText: (text: string) => Promise<void>;
  openProfileEditor: (mode: EditorMode, draft: ClientProfile) => void;
  closeProfileEditor: () => void;
  openImportDialog: (text?: string) => void;
  closeImportDialog: () => void;
  openShareEditor: (mode: EditorMode, draft: SharedProxy) => void;
  closeShareEditor: () => void;
  setLogSource: (source: string) => void;
}

export function useAppState(): AppState {
  const banner = useBanner();
  const { show, clear } = banner;
  const [snapshot, setSnapshot] = useSnapshot();
  const [busy, setBusy] = useState(false);
  const [pendingShareAction, setPendingShareAction] = useState<PendingShareAction | null>(null);
  const [shareErrorNotes, setShareErrorNotes] = useState<Record<string, string>>({});
  const [profileEditor, setProfileEditor] = useState<ProfileEditorState | null>(null);
  const [importDialog, setImportDialog] = useState<ImportDialogState | null>(null);
  const [shareEditor, setShareEditor] = useState<ShareEditorState | null>(null);
  const [logSource, setLogSource] = useState('helper');

  const openings = useRef(0);
  const showRef = useRef(show);
  showRef.current = show;

  // A layout effect runs before the first frame is painted, so the first
  // snapshot is already on its way while the page without it paints.
  useLayoutEffect(() => {
    let alive = true;
    const poll = () => {
      commands.loadSnapshot().then(
        (next) => {
          if (alive) setSnapshot(next);
        },
        (reason: unknown) => {
          if (alive) showRef.current(errorText(reason));
        },
      );
    };
    poll();
    const timer = setInterval(poll, POLL_INTERVAL_MS);
    return () => {
      alive = false;
      clearInterval(timer);
    };
  }, []);

  const runAction = useCallback(
    async (call: () => Promise<Snapshot>) => {
      setBusy(true);
      try {
        setSnapshot(await call());
        clear();
      } catch (reason) {
        show(errorText(reason));
        try {
          setSnapshot(await commands.loadSnapshot());
        } catch {
          // the failed action's text stays in the banner
        }
      } finally {
        setBusy(false);
      }
    },
    [show, clear],
  );

  const saveProfile = useCallback(
    async (draft: ClientProfile) => {
      setBusy(true);
      try {
        setSnapshot(await commands.saveProfile(draft));
        clear();
        setProfileEditor(null);
      } catch (reason) {
        show(errorText(reason));
      } finally {
        setBusy(false);
      }
    },
    [show, clear],
  );

  const saveShare = useCallback(
    async (draft: SharedProxy) => {
      setBusy(true);
      try {
        setSnapshot(await commands.saveShare(draft));
        clear();
        setShareEditor(null);
      } catch (reason) {
        show(errorText(reason));
      } finally {
        setBusy(false);
      }
    },
    [show, clear],
  );

  const runShareAction = useCallback(
    async (shareId: string, action: ShareAction) => {
      setPendingShareAction({ action, shareId });
      setShareErrorNotes((notes) => {
        if (!Object.hasOwn(notes, shareId)) return notes;
        const next = { ...notes };
        delete next[shareId];
        return next;
      });
      try {
        const call = action === 'start' ? commands.startShare : commands.stopShare;
        setSnapshot(await call(shareId));
        clear();
      } catch (reason) {
        const text = errorText(reason);
        show(text);
        setShareErrorNotes((notes) => ({ ...notes, [shareId]: text }));
      } finally {
        setPendingShareAction(null);
      }
    },
    [show, clear],
  );

  const copyText = useCallback(
    async (text: string) => {
      try {
        await navigator.clipboard.writeText(text);
        clear();
      } catch (reason) {
        show(errorText(reason));
      }
    },
    [show, clear],
  );

  return useMemo(
    () => ({
      snapshot,
      banner,
      busy,
      pendingShareAction,
      shareErrorNotes,
      profileEditor,
      importDialog,
      shareEditor,
      logSource,
      runAction,
      saveProfile,
      saveShare,
      runShareAction,
      copyText,
      openProfileEditor: (mode: EditorMode, draft: ClientProfile) => setProfileEditor({ mode, draft: structuredClone(draft), opening: ++openings.current }),
      closeProfileEditor: () => setProfileEditor(null),
      openImportDialog: (text = '') => setImportDialog({ text, opening: ++openings.current }),
      closeImportDialog: () => setImportDialog(null),
      openShareEditor: (mode: EditorMode, draft: SharedProxy) => setShareEditor({ mode, draft: structuredClone(draft), opening: ++openings.current }),
      closeShareEditor: () => setShareEditor(null),
      setLogSource,
    }),
    [snapshot, banner, busy, pendingShareAction, shareErrorNotes, profileEditor, importDialog, shareEditor, logSource, runAction, saveProfile, saveShare, runShareAction, copyText],
  );
}
