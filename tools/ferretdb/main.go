// Command ferretdb runs a MongoDB-wire-compatible document store on a
// loopback address, backed either by a PostgreSQL database (a postgres://
// URL) or by SQLite files in a folder. The project's scripts use it as the
// document store of tests and of the local run.
//
// Usage: ferretdb <listen host:port> <postgres://... URL | data folder>
package main

import (
	"context"
	"fmt"
	"os"
	"os/signal"
	"path/filepath"
	"strings"
	"syscall"

	"github.com/FerretDB/FerretDB/ferretdb"
)

func main() {
	if len(os.Args) != 3 {
		fmt.Fprintln(os.Stderr, "usage: ferretdb <listen host:port> <postgres://... URL | data folder>")
		os.Exit(2)
	}
	addr, store := os.Args[1], os.Args[2]
	cfg := &ferretdb.Config{Listener: ferretdb.ListenerConfig{TCP: addr}}
	if strings.HasPrefix(store, "postgres://") || strings.HasPrefix(store, "postgresql://") {
		cfg.Handler = "postgresql"
		cfg.PostgreSQLURL = store
	} else {
		abs, err := filepath.Abs(store)
		if err == nil {
			err = os.MkdirAll(abs, 0o755)
		}
		if err != nil {
			fmt.Fprintln(os.Stderr, "data folder:", err)
			os.Exit(1)
		}
		cfg.Handler = "sqlite"
		cfg.SQLiteURL = "file:" + abs + "/"
	}

	f, err := ferretdb.New(cfg)
	if err != nil {
		fmt.Fprintln(os.Stderr, "start:", err)
		os.Exit(1)
	}

	ctx, stop := signal.NotifyContext(context.Background(), os.Interrupt, syscall.SIGTERM)
	defer stop()
	if err := f.Run(ctx); err != nil && ctx.Err() == nil {
		fmt.Fprintln(os.Stderr, "run:", err)
		os.Exit(1)
	}
}
