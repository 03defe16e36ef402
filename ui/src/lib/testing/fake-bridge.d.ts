export interface FakeCall {
  id: number;
  cmd: string;
  args: Record<string, unknown>;
  rawKeys: string[];
}

export type DrainItem =
  | ['resolve', number, unknown]
  | ['reject', number, string]
  | ['channel', number, unknown]
  | ['event', string, unknown];

export interface FakeBridge {
  calls: FakeCall[];
  respond(cmd: string, fn: (args: Record<string, unknown>, call: FakeCall) => unknown): void;
  reset(): void;
  lastCall(cmd?: string): FakeCall | undefined;
  channelId(value: unknown): number;
  drain(items: DrainItem[]): void;
  send(channelValue: unknown, message: unknown): void;
  emit(name: string, payload: unknown): void;
}

declare global {
  interface Window {
    __quorlFake: FakeBridge;
  }
}
