import { useCallback, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { commands } from '@/lib/commands';
import { errorText } from '@/lib/errors';
import type { PendingShareAction, ShareAction } from '@/lib/share-card';
import type { ClientProfile, SharedProxy, Snapshot } from '@/lib/types';
import { generalRule, runUnderRule, saveRule, shareRule, type ActionEffects, type ShareActionMarks } from './action-runner';
import { useBanner, type Banner } from './banner';
import { useSnapshot } from './use-snapshot';
import { VisiblePoller } from './visible-poller';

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

function withoutNote(notes: Record<string, string>, shareId: string): Record<string, string> {
  if (!Object.hasOwn(notes, shareId)) return notes;
  const next = { ...notes };
  delete next[shareId];
  return next;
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
    // A hidden page (the window hidden in the tray or minimised) polls nothing; the
    // host watches its sidecars meanwhile.
    const poller = new VisiblePoller(poll, POLL_INTERVAL_MS, document);
    return () => {
      alive = false;
      poller.dispose();
    };
  }, []);

  const effects = useMemo<ActionEffects>(() => ({ accept: setSnapshot, show, clear, reload: commands.loadSnapshot }), [setSnapshot, show, clear]);

  const runAction = useCallback((call: () => Promise<Snapshot>) => runUnderRule(call, generalRule(setBusy), effects), [effects]);

  const saveProfile = useCallback(
    (draft: ClientProfile) => runUnderRule(() => commands.saveProfile(draft), saveRule(setBusy, () => setProfileEditor(null)), effects),
    [effects],
  );

  const saveShare = useCallback(
    (draft: SharedProxy) => runUnderRule(() => commands.saveShare(draft), saveRule(setBusy, () => setShareEditor(null)), effects),
    [effects],
  );

  const runShareAction = useCallback(
    (shareId: string, action: ShareAction) => {
      const call = () => (action === 'start' ? commands.startShare(shareId) : commands.stopShare(shareId));
      const marks: ShareActionMarks = {
        begin: () => {
          setPendingShareAction({ action, shareId });
          setShareErrorNotes((notes) => withoutNote(notes, shareId));
        },
        note: (text) => setShareErrorNotes((notes) => ({ ...notes, [shareId]: text })),
        end: () => setPendingShareAction(null),
      };
      return runUnderRule(call, shareRule(marks), effects);
    },
    [effects],
  );

  const dialogs = useMemo(
    () => ({
      openProfileEditor: (mode: EditorMode, draft: ClientProfile) => setProfileEditor({ mode, draft: structuredClone(draft), opening: ++openings.current }),
      closeProfileEditor: () => setProfileEditor(null),
      openImportDialog: (text = '') => setImportDialog({ text, opening: ++openings.current }),
      closeImportDialog: () => setImportDialog(null),
      openShareEditor: (mode: EditorMode, draft: SharedProxy) => setShareEditor({ mode, draft: structuredClone(draft), opening: ++openings.current }),
      closeShareEditor: () => setShareEditor(null),
    }),
    [],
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
      ...dialogs,
      setLogSource,
    }),
    [snapshot, banner, busy, pendingShareAction, shareErrorNotes, profileEditor, importDialog, shareEditor, logSource, runAction, saveProfile, saveShare, runShareAction, copyText, dialogs],
  );
}
