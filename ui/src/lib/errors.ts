/** The text shown to the user for whatever a failed call rejected with. */
export function errorText(reason: unknown): string {
  if (reason instanceof Error) return reason.message;
  if (typeof reason === 'string') return reason;
  try {
    const json = JSON.stringify(reason, null, 2);
    return json ?? String(reason);
  } catch {
    return String(reason);
  }
}
