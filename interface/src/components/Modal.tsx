import { useEffect, useId, useRef, type ReactNode } from 'react';

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

export function focusableIn(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => !el.hasAttribute('inert'));
}

interface ModalProps {
  id: string;
  title: ReactNode;
  onClose: () => void;
  children: ReactNode;
  className?: string;
  /** Element id that receives focus when the dialog opens (else the first control). */
  initialFocusId?: string;
  tone?: 'default' | 'danger';
  /** Element id that receives focus on closing when nothing had focus before the dialog opened. */
  returnFocusId?: string;
}

/** A modal dialog: traps Tab inside, closes on Escape, gives focus back to where it came from. */
export function Modal({ id, title, onClose, children, className, initialFocusId, tone = 'default', returnFocusId }: ModalProps) {
  const dialogRef = useRef<HTMLDivElement>(null);
  const titleId = useId();
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;

  useEffect(() => {
    const previous = document.activeElement as HTMLElement | null;
    const dialog = dialogRef.current;
    if (dialog) {
      const initial = (initialFocusId && dialog.querySelector<HTMLElement>(`#${initialFocusId}`)) || focusableIn(dialog)[0] || dialog;
      initial.focus();
    }
    return () => {
      // A dialog that opened by itself (a crash reported while the window was hidden) had nothing
      // focused before it: focus goes to the control it names instead of the page.
      const back = previous && previous.isConnected && previous !== document.body ? previous : returnFocusId ? document.getElementById(returnFocusId) : null;
      back?.focus();
    };
  }, [initialFocusId, returnFocusId]);

  const onKeyDown = (event: React.KeyboardEvent<HTMLDivElement>) => {
    if (event.key === 'Escape') {
      event.stopPropagation();
      onCloseRef.current();
      return;
    }
    if (event.key !== 'Tab' || !dialogRef.current) return;
    const items = focusableIn(dialogRef.current);
    if (items.length === 0) {
      event.preventDefault();
      return;
    }
    const first = items[0];
    const last = items[items.length - 1];
    if (event.shiftKey && (document.activeElement === first || document.activeElement === dialogRef.current)) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && document.activeElement === last) {
      event.preventDefault();
      first.focus();
    }
  };

  return (
    <div className="tvx-overlay" onMouseDown={(e) => e.target === e.currentTarget && onCloseRef.current()}>
      <div
        id={id}
        ref={dialogRef}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        tabIndex={-1}
        className={`tvx-modal tvx-modal--${tone} ${className ?? ''}`}
        onKeyDown={onKeyDown}
      >
        <h2 id={titleId} className="tvx-modal__title">
          {title}
        </h2>
        {children}
      </div>
    </div>
  );
}
