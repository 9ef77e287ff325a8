using System;
using System.Collections.Generic;
using System.Threading;

namespace Varnholt
{
    // The binding's own thread for the host's handlers, so that a slow
    // handler never holds up the library's worker (its sockets and
    // acknowledgements). It runs the posted calls in order, is started by the
    // first call and ends after a while without any, so that a finder the
    // host forgot leaves no thread behind; while it waits it holds no finder,
    // so the finder's finalizer can still close the instance.
    sealed class EventThread
    {
        static readonly TimeSpan Idle = TimeSpan.FromSeconds(10);
        // How long Close waits for the posted calls to run. A handler that
        // takes longer is left to end on its own; during the runtime's
        // shutdown, which may have ended the thread without its return,
        // Close does not wait at all.
        public static readonly TimeSpan CloseWait = TimeSpan.FromSeconds(5);

        readonly object gate = new object();
        readonly Queue<Action> calls = new Queue<Action>();
        readonly string name;
        Thread thread;
        bool closed;

        public EventThread(string name)
        {
            this.name = name;
        }

        public void Post(Action call)
        {
            lock (gate) {
                if (closed)
                    return;
                calls.Enqueue(call);
                if (thread == null) {
                    thread = new Thread(Run) { IsBackground = true, Name = name };
                    thread.Start();
                } else {
                    Monitor.PulseAll(gate);
                }
            }
        }

        // The calls posted so far run; later ones are dropped. Returns once
        // the thread has ended, or after CloseWait; true when it has ended.
        public bool Close()
        {
            Thread running;
            lock (gate) {
                closed = true;
                Monitor.PulseAll(gate);
                running = thread;
            }
            if (running == null || running == Thread.CurrentThread)
                return running == null;
            if (Environment.HasShutdownStarted)
                return !running.IsAlive;
            return running.Join(CloseWait);
        }

        void Run()
        {
            while (true) {
                Action call;
                lock (gate) {
                    while (calls.Count == 0) {
                        if (closed || !Monitor.Wait(gate, Idle) && calls.Count == 0) {
                            thread = null;
                            Monitor.PulseAll(gate);
                            return;
                        }
                    }
                    call = calls.Dequeue();
                }
                try {
                    call();
                } catch {
                    // The calls keep their own errors; nothing ends this thread early.
                }
                // The call holds its finder: a thread waiting for work must not.
                call = null;
            }
        }
    }

    // The latest errors of handlers, at most Limit of them.
    sealed class ErrorLog
    {
        public const int Limit = 32;
        readonly Queue<Exception> errors = new Queue<Exception>();

        public void Add(Exception error)
        {
            lock (errors) {
                if (errors.Count == Limit)
                    errors.Dequeue();
                errors.Enqueue(error);
            }
        }

        public IList<Exception> ToList()
        {
            lock (errors) return errors.ToArray();
        }
    }
}
