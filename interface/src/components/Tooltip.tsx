import { cloneElement, createContext, useContext, useEffect, useId, useRef, useState, type ReactElement, type ReactNode } from 'react';

const TooltipDelay = createContext(150);

export function TooltipProvider({ delayMs = 150, children }: { delayMs?: number; children: ReactNode }) {
  return <TooltipDelay.Provider value={delayMs}>{children}</TooltipDelay.Provider>;
}

export type TriggerProps = {
  'aria-describedby'?: string;
  onMouseEnter?: (e: React.MouseEvent) => void;
  onMouseLeave?: (e: React.MouseEvent) => void;
  onMouseDown?: (e: React.MouseEvent) => void;
  onFocus?: (e: React.FocusEvent) => void;
  onBlur?: (e: React.FocusEvent) => void;
};

// A trigger whose menu is open shows no tooltip: it would cover the menu.
const menuOpen = (target: EventTarget) => target instanceof Element && target.getAttribute('aria-expanded') === 'true';

/**
 * Shows `text` near its trigger after the provider's delay, on hover or keyboard focus. The child
 * is the focusable trigger itself (or a component that hands these props to it), so that
 * `aria-describedby` sits on the control.
 */
export function Tooltip({ text, children, side = 'below' }: { text: string; children: ReactElement<TriggerProps>; side?: 'below' | 'above' }) {
  const delay = useContext(TooltipDelay);
  const [open, setOpen] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const id = useId();

  useEffect(() => () => clearTimeout(timer.current), []);
  const show = (target: EventTarget) => {
    clearTimeout(timer.current);
    if (menuOpen(target)) return;
    timer.current = setTimeout(() => setOpen(true), delay);
  };
  const hide = () => {
    clearTimeout(timer.current);
    setOpen(false);
  };
  const p = children.props;
  const trigger = cloneElement(children, {
    'aria-describedby': [p['aria-describedby'], open ? id : undefined].filter(Boolean).join(' ') || undefined,
    onMouseEnter: (e: React.MouseEvent) => (show(e.currentTarget), p.onMouseEnter?.(e)),
    onMouseLeave: (e: React.MouseEvent) => (hide(), p.onMouseLeave?.(e)),
    onMouseDown: (e: React.MouseEvent) => (hide(), p.onMouseDown?.(e)),
    onFocus: (e: React.FocusEvent) => (show(e.currentTarget), p.onFocus?.(e)),
    onBlur: (e: React.FocusEvent) => (hide(), p.onBlur?.(e)),
  });
  return (
    <span className="tvx-tooltip-anchor" onKeyDown={(e) => ['Escape', 'Enter', ' ', 'ArrowDown', 'ArrowUp'].includes(e.key) && open && hide()}>
      {trigger}
      {open && (
        <span role="tooltip" id={id} className={`tvx-tooltip tvx-tooltip--${side}`}>
          {text}
        </span>
      )}
    </span>
  );
}
