// @vitest-environment jsdom
import { act, cleanup, render } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { Store } from './store';
import { throttled, useStore } from './useStore';

afterEach(cleanup);

describe('useStore', () => {
  it('renders a component again only when the part it selects changes', () => {
    const store = new Store({ percent: 0, news: ['a'], label: { text: 'x' } });
    const renders = { news: 0, footer: 0, pair: 0 };
    function News() {
      renders.news++;
      return <span>{useStore(store, (s) => s.news).join()}</span>;
    }
    function Footer() {
      renders.footer++;
      return <span>{useStore(store, (s) => s.percent)}</span>;
    }
    function Pair() {
      renders.pair++;
      const { news, text } = useStore(store, (s) => ({ news: s.news, text: s.label.text }));
      return <span>{news.join() + text}</span>;
    }
    render(
      <>
        <News />
        <Footer />
        <Pair />
      </>,
    );
    act(() => {
      for (let i = 1; i <= 5; i++) store.setState({ percent: i });
    });
    act(() => store.setState({ label: { text: 'x' } }));
    expect(renders).toEqual({ news: 1, footer: 2, pair: 1 });
    act(() => store.setState({ news: ['a', 'b'] }));
    expect(renders).toEqual({ news: 2, footer: 2, pair: 2 });
  });
});

describe('throttled', () => {
  it('passes the first change at once and the rest together at the end of the interval', () => {
    vi.useFakeTimers();
    try {
      const store = new Store({ n: 0 });
      const seen: number[] = [];
      const stop = throttled(store.subscribe, 100)(() => seen.push(store.getState().n));
      for (let n = 1; n <= 5; n++) store.setState({ n });
      expect(seen).toEqual([1]);
      vi.advanceTimersByTime(100);
      expect(seen).toEqual([1, 5]);
      vi.advanceTimersByTime(500);
      expect(seen).toEqual([1, 5]);
      store.setState({ n: 6 });
      stop();
      vi.advanceTimersByTime(100);
      expect(seen).toEqual([1, 5, 6]);
    } finally {
      vi.useRealTimers();
    }
  });
});
