import { useRef, useState } from 'react';
import { Button } from '@/components/ui/button';
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from '@/components/ui/dialog';
import { Textarea } from '@/components/ui/textarea';
import { commands } from '@/lib/commands';
import { errorText } from '@/lib/errors';
import { readProfileText } from '@/lib/profile-link';
import type { AppState, ImportDialogState } from '@/state/app-state';

interface ImportFormProps {
  dialog: ImportDialogState;
  showError: (text: string) => void;
  runAction: AppState['runAction'];
  close: () => void;
}

function ImportForm({ dialog, showError, runAction, close }: ImportFormProps) {
  const [text, setText] = useState(dialog.text);
  const submit = () => {
    let profile;
    try {
      profile = readProfileText(text);
    } catch (reason) {
      showError(errorText(reason));
      return;
    }
    close();
    void runAction(() => commands.saveProfile(profile));
  };
  return (
    <form
      className="flex flex-col gap-5"
      onSubmit={(event) => {
        event.preventDefault();
        submit();
      }}
    >
      <DialogHeader>
        <DialogTitle>Import profile</DialogTitle>
        <DialogDescription>Paste profile text or raw JSON.</DialogDescription>
      </DialogHeader>
      <Textarea
        id="profile-import-text"
        aria-label="Profile text"
        className="min-h-[220px] break-all font-mono"
        placeholder="vardel://profile?data=..."
        value={text}
        onChange={(e) => setText(e.target.value)}
        spellCheck={false}
      />
      <DialogFooter>
        <Button type="button" variant="outline" size="pill" onClick={close}>
          Cancel
        </Button>
        <Button type="submit" variant="primary" size="pill">
          Import
        </Button>
      </DialogFooter>
    </form>
  );
}

export type ImportDialogProps = Pick<AppState, 'importDialog' | 'runAction' | 'closeImportDialog'> & { showError: (text: string) => void };

export function ImportDialog({ importDialog: dialog, showError, runAction, closeImportDialog }: ImportDialogProps) {
  const last = useRef(dialog);
  if (dialog) last.current = dialog;
  const shown = dialog ?? last.current;
  return (
    <Dialog open={dialog !== null} onOpenChange={(open) => (open ? undefined : closeImportDialog())}>
      {shown ? (
        <DialogContent className="sm:w-[560px] sm:max-w-[560px]">
          <ImportForm key={shown.opening} dialog={shown} showError={showError} runAction={runAction} close={closeImportDialog} />
        </DialogContent>
      ) : null}
    </Dialog>
  );
}
